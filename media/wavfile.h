#pragma once
// What a stored prompt must be before it is kept: a RIFF WAVE file whose
// chunks lie inside it, with a PCM, A-law or mu-law format chunk and a data
// chunk. No state, no lock.

#include "foundation/str.h"

bool is_wav_file(str const& content);
