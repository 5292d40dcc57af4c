// The acquisition logic of capturetest: ageing, matching and the encoder
// history. Pure functions of records and times; the main loop does the I/O.
//
// Lidar segments are timed by the realtime clock, camera frames and encoder
// reports by the monotonic clock (all in microseconds).
#pragma once

#include "encoder.h"
#include "records.h"

#include "base/queue.h"

#include <cstdint>
#include <cstdio>
#include <string>

// A segment or frame waits this long, so that encoder steps on both sides of
// its instant have arrived, and is dropped when it waits longer than the
// limit without being matched.
constexpr int64_t CAPTURE_MATCH_AGE_US = 179999;  // matched once older than this
constexpr int64_t CAPTURE_STALE_US = 500000;      // dropped once older than this
constexpr int64_t CAPTURE_ENC_TIMEOUT_US = 99999; // encoder silent for longer: no matching

struct capture_counters {
	unsigned lidar_matched = 0, lidar_mismatched = 0, lidar_dropped = 0;
	unsigned cam_matched = 0, cam_mismatched = 0, cam_dropped = 0;
};

// The main thread's state: waiting lists, encoder history, geometry, counters.
struct capture_state {
	local_queue lidar_wait; // lidar_segm, from the lidar link
	local_queue cam_wait;   // cam_frame
	local_queue history;    // enc_rec, strictly increasing step times
	uint32_t steps_per_revolution = 0;
	double zero_steps = 0; // encoder position of the head's zero, steps
	capture_counters cnt;
};

// Frees every record still held in the state's lists.
void capture_state_clear(capture_state *st);

// Drops, from the front of each list, the records older than CAPTURE_STALE_US,
// or as far in the future (their clock stepped back).
void capture_drop_stale(capture_state *st, int64_t now_real, int64_t now_mono);

// True when the encoder reported within CAPTURE_ENC_TIMEOUT_US of now_mono.
bool capture_encoder_fresh(const capture_state *st, int64_t now_mono);

// Gives the head angle to every frame and segment older than
// CAPTURE_MATCH_AGE_US: matched ones go to the output queues (whose lock is
// held only for the append), the others are freed and counted.
void capture_match(capture_state *st, int64_t now_real, int64_t now_mono, shared_queue *lidar_out,
		   shared_queue *cam_out);

// Takes one encoder event into the history. A new step with its log flag set
// is logged to `out`; a "use" event (dir > 0) also moves the zero to its
// position, so that later head angles are measured from there.
void capture_take_event(capture_state *st, const encoder_event *ev, FILE *out);

// The "points.txt" line of point i of a segment, or an empty text for a point
// without a return (distance 0).
std::string capture_point_line(const lidar_segm *s, uint32_t i);

// The file name of a frame's JPEG: its time in seconds and head angle in degrees.
std::string capture_jpeg_name(const cam_frame *f);
