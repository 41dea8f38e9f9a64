#pragma once
// AES for SRTP.

// Builds the tables; runs once before any encryption and again at the start
// of the RTP thread.
void aes_compute_tables();
