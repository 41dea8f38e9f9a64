#include "runtime/process.h"

str config_file("pbx.xml");
