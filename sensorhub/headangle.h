// Head angle from the encoder: position at a timestamp, and position to angle.
#pragma once

#include "base/queue.h"

#include <cstdint>

// Encoder position, in millisteps within the revolution, at time `ts` (µs), interpolated
// between the two records of `history` (enc_rec, strictly increasing step times) whose
// step times enclose it. `use_mono` non-zero compares `ts` with the monotonic step time
// (camera frames), zero with the realtime one (lidar segments). Returns -1 when `ts` is
// before the first record or not before the last one, when the history is empty, when
// `spr` is not positive, and when the two records (or `ts` and the first of them) are
// 2^31 µs or more apart, since the 32-bit arithmetic of the interpolation cannot span
// that: such a segment or frame stays unmatched.
int32_t interp_millisteps_by_syncts(const local_queue *history, int64_t ts, int use_mono,
				    int32_t spr);

// Head angle in arcseconds, -180° to 180°, of the encoder position `millisteps` with
// `spr` steps per revolution and the head's zero at `zero_steps` steps. Returns -1 for a
// position below 1 millistep, and also when `spr` is 0 or the angle is out of range
// (a zero far outside the revolution).
int32_t calc_arcsec(int64_t millisteps, int32_t spr, double zero_steps);
