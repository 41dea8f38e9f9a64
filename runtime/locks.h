#pragma once
// The big locks of the two halves sit in the foundation, which every layer
// that takes them may use.
#include "foundation/locks.h"
