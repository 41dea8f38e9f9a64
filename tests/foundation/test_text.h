#pragma once
// The text conversions are shared by every test folder.
#include "tests/support/text.h"
