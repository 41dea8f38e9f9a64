#include "media/sconf.h"

int confmixs_size() { return 0; }
