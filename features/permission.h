#pragma once
// The permission lists are decided in accounts/permission.h, below the dial
// dispatcher that asks them too.

#include "accounts/permission.h"
