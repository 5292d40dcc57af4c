// Lidar frame codec: the point-data frames the lidar sends and the commands
// it accepts from the station.
//
// Frame: 02 02 02 02, length (big-endian, whole frame), op, cmd, payload,
// checksum (low 8 bits of the sum of all bytes before it). Pure logic.
#pragma once

#include "lidarscan.h"

#include <cstddef>
#include <cstdint>

// A point-data frame carries 22 header bytes, 4 bytes per point and 10 bytes
// of trailer before its checksum: the station insists on more than 32 + 4n.
constexpr size_t LIDARFRM_HEADER = 22;
constexpr size_t LIDARFRM_TRAILER = 10;
constexpr size_t lidarfrm_points_len(size_t n)
{
	return LIDARFRM_HEADER + 4 * n + LIDARFRM_TRAILER + 1;
}
constexpr size_t LIDARFRM_MAX_CMD = 64; // longest command frame accepted

struct lidarfrm_segment {
	uint16_t scan;       // scan counter
	uint8_t segm;        // segment index within the scan
	uint16_t rate_chz;   // scan rate, 1/100 Hz
	uint16_t step;       // angular step, 1/10000 degree
	uint16_t scan_points; // points in a whole scan
	uint16_t first_idx;  // index of the first point within the scan
	uint16_t count;      // points in this frame
	uint32_t stamp_us;   // the lidar's own clock, microseconds (wraps)
	const lidar_point *pts;
};

uint8_t lidarfrm_checksum(const uint8_t *p, size_t n);
// Writes one point-data frame; returns its length, or 0 when `cap` is too small.
size_t lidarfrm_encode_points(const lidarfrm_segment *s, uint8_t *out, size_t cap);

enum lidarfrm_cmd {
	LIDARFRM_NEED_MORE = 0, // not a whole frame yet: keep the bytes
	LIDARFRM_STREAM_ON,
	LIDARFRM_STREAM_OFF,
	LIDARFRM_OTHER,   // a valid frame the lidar does not act on
	LIDARFRM_INVALID, // garbage, bad length or checksum: bytes skipped
};

// Looks at the start of the station's bytes; returns what was found and sets
// *used to the bytes consumed (0 only with LIDARFRM_NEED_MORE).
lidarfrm_cmd lidarfrm_parse_cmd(const uint8_t *p, size_t n, size_t *used);
