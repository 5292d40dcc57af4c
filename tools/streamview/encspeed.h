// Head speed of streamview's ENC log line: a smoothed rate of the encoder
// position between consecutive ENC packets.
#pragma once

#include "stream/pkt.h"

#include <cstdint>

// Kept for the life of the process; all zero at start.
struct encspeed {
	int64_t last_pos = 0;   // encoder steps
	uint64_t last_mono = 0; // microseconds
	double ema_speed = 0;   // degrees per second
};

// Takes one ENC payload and returns the speed to print, degrees per second.
// A packet without a step time (step_mono_us 0) prints 0 and leaves the state
// alone; the first packet with one only sets the reference.
double encspeed_update(encspeed *s, const enc_payload &e);
