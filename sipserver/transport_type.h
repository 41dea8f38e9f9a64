#pragma once
// The transport type sits in the foundation, which formats transports in
// address texts.
#include "foundation/transport_type.h"
