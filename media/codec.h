#pragma once
// Codecs and music-on-hold sources.

// Registers the codec names and the static payload types.
void init_codecs();
// Music-on-hold RTP sources.
int moh_rtps_size();
