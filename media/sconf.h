#pragma once
// Conference mixing.

// Conference mixers.
int confmixs_size();
