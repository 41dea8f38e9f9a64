#pragma once
// What a stored prompt must be before it is kept: a RIFF WAVE file whose
// chunks lie inside it, with a PCM, A-law, mu-law or GSM format chunk and a data
// chunk. No state, no lock.

#include "foundation/str.h"

bool is_wav_file(str const& content);

// A WAV file as music on hold and prompts play it: is_wav_file, and every
// format chunk mono at 8000 Hz.
bool is_mono_8k_wav_file(str const& content);
