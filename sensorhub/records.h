// The records of the acquisition pipeline: lidar segments, encoder records, camera frames.
//
// Each record is one heap block that begins with its queue links, so that it can move
// from queue to queue (base/queue.h) without being copied. Whoever takes a record out
// of a queue owns it and frees it with the matching rec_*_free. The helpers only
// allocate and free; the process-wide live-record counters stay with the caller.
#pragma once

#include "base/queue.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

// match_state values shared by segments and frames.
enum {
	REC_UNMATCHED = 0,
	REC_MATCHED = 2,
};

struct lidar_point {
	uint32_t dist_mm;
	uint32_t attr;
};

// One point-data frame of the lidar. The points follow the header in the same block.
struct lidar_segm {
	qnode q;
	int32_t match_state;
	int32_t millisteps;
	int32_t arcsec;
	uint64_t ts_us; // realtime µs of the receive that carried the frame's first byte
	uint32_t scan;
	uint32_t raw16;
	uint32_t raw12_div100;
	int32_t step_arcsec;
	uint32_t segm;
	int32_t start_arcsec;
	uint32_t first_idx;
	uint32_t count;
	lidar_point pts[]; // count entries
};

// One encoder position, with the two clocks of the step that produced it.
struct enc_rec {
	qnode q;
	int64_t report_us;     // monotonic µs of the last report confirming this position
	uint64_t step_mono_us; // monotonic µs of the step
	int64_t step_real_us;  // realtime µs of the same step
	uint32_t revolution;
	uint32_t millisteps; // position within the revolution, thousandths of a step
};

// One camera frame; the JPEG bytes follow the header in the same block.
struct cam_frame {
	qnode q;
	int32_t match_state;
	int32_t millisteps;
	int32_t arcsec;
	int64_t ts_us; // monotonic µs of the capture
	int32_t width;
	int32_t height;
	uint32_t size;
	uint8_t data[]; // size bytes
};

static_assert(std::is_standard_layout_v<lidar_segm>);
static_assert(std::is_standard_layout_v<enc_rec>);
static_assert(std::is_standard_layout_v<cam_frame>);
static_assert(sizeof(lidar_point) == 8);
static_assert(alignof(lidar_point) <= alignof(lidar_segm));

// Returns a segment with a zeroed header, `count` set and room for `count` points whose
// contents are undefined; null when the memory is not available.
lidar_segm *rec_segm_alloc(uint32_t count);
void rec_segm_free(lidar_segm *s);

// Returns a zeroed record, or null.
enc_rec *rec_enc_alloc(void);
// Returns a copy of `r` with fresh (null) queue links, or null.
enc_rec *rec_enc_dup(const enc_rec *r);
void rec_enc_free(enc_rec *r);

// Returns a frame with a zeroed header, `size` set and room for `size` data bytes, or null.
cam_frame *rec_cam_alloc(uint32_t size);
void rec_cam_free(cam_frame *f);

// Owners for a record that is not in a queue yet (or any more).
struct rec_segm_deleter {
	void operator()(lidar_segm *s) const { rec_segm_free(s); }
};
struct rec_enc_deleter {
	void operator()(enc_rec *r) const { rec_enc_free(r); }
};
struct rec_cam_deleter {
	void operator()(cam_frame *f) const { rec_cam_free(f); }
};
using segm_ptr = std::unique_ptr<lidar_segm, rec_segm_deleter>;
using enc_ptr = std::unique_ptr<enc_rec, rec_enc_deleter>;
using cam_ptr = std::unique_ptr<cam_frame, rec_cam_deleter>;
