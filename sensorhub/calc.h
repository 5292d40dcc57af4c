// Point computation: matched lidar segments to points in millimetres in the station
// frame, the scan completeness check, and the Calc thread that passes every record on
// from the collection to the output threads.
#pragma once

#include "base/queue.h"
#include "hubstate.h"
#include "records.h"
#include "stream/pkt.h"

#include <cstdint>
#include <type_traits>

// One block of points per matched segment; the points follow the header in the block.
struct pts_block {
	qnode q;
	uint64_t ts_us;
	int32_t arcsec;
	uint32_t scan;
	uint32_t segm;
	uint32_t format; // always 1
	uint32_t count;

	pts_point *pts() { return reinterpret_cast<pts_point *>(this + 1); }
	const pts_point *pts() const { return reinterpret_cast<const pts_point *>(this + 1); }
};
static_assert(std::is_standard_layout_v<pts_block>);
static_assert(sizeof(pts_block) % alignof(pts_point) == 0);

// Returns a block with room for `count` points (header zeroed, count set), or null.
pts_block *pts_alloc(uint32_t count);
void pts_free(pts_block *b);

// The valid-zone filter, fixed when the thread starts.
struct calc_filter {
	int on;
	float lo; // degrees
	float hi;
};
// On when hi - lo, in single precision, is more than 5 and less than 360 degrees.
calc_filter calc_filter_make(double lo, double hi);

// The points of a matched segment with calibration `var`. Points without a return or
// outside the filter's zone are (0, 0, 0) and keep their place. Returns the block (its
// count is 0 when the segment's count is not positive), or null when no memory is left.
pts_block *calc_points(const lidar_segm *s, const coll_var &var, const calc_filter &f);

// Counts the segments of each scan.
struct calc_scan_tracker {
	uint32_t last_scan;
	int32_t count;
};
// Accounts for one segment of scan `scan`. Returns true when the previous scan ended
// with a count other than `expect`; *count_out is then that count.
bool calc_scan_step(calc_scan_tracker *t, uint32_t scan, int32_t expect, int32_t *count_out);

// The Calc thread (argument unused); runs while calc_running is set.
void *thread_entry_calculate(void *arg);
