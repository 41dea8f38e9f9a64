#pragma once
// The prompt lists of values live with the media, below the features that
// speak them too.
#include "media/prompt_lists.h"
