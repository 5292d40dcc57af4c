// Lidar frame parser: turns the lidar's TCP byte stream into lidar segment records.
//
// Frames: 02 02 02 02, a big-endian 16-bit total length (> 8), op, cmd, payload and a
// checksum byte (low 8 bits of the sum of all bytes before it). Point-data frames
// (op 0x12, cmd 0x32) become lidar_segm records; other frames are reported and skipped.
//
// The stream is parsed across receives: bytes that do not yet make a whole frame are kept
// (at most one maximum frame) and parsed with the next receive, so a frame cut by the end
// of a receive is not lost. Where bytes must be dropped (a lost sync, a length of 8 or
// less, a bad checksum), the parser moves on one byte at a time to the next sync and says
// so once per resynchronisation. Each frame carries the timestamp of the receive that
// delivered its first byte. The parser does no I/O of its own besides its messages.
#pragma once

#include "base/queue.h"

#include <cstddef>
#include <cstdint>

constexpr size_t LIDARFRAME_MAX = 65535;   // the length field is 16 bits
constexpr size_t LIDARFRAME_CHUNK = 8192;  // bytes taken in per parse pass
constexpr size_t LIDARFRAME_MARKS = 64;    // receive timestamps remembered for kept bytes

constexpr size_t LIDARFRAME_STREAM_ON_LEN = 10;
// The command that switches the lidar's measurement stream on.
extern const uint8_t LIDARFRAME_STREAM_ON[LIDARFRAME_STREAM_ON_LEN];

// Receives the parser's messages, one line with its '\n'; `is_error` lines belong on
// standard error, the others on standard output.
using lidarframe_log_fn = void (*)(void *arg, bool is_error, const char *line);

struct lidarframe_mark {
	size_t off;     // first buffer offset that came with this receive
	uint64_t ts_us; // that receive's timestamp
};

// Parser state; one per connection, used by one thread. Initialise with lidarframe_init.
struct lidarframe_parser {
	lidarframe_log_fn log; // null: standard output and standard error
	void *log_arg;
	bool resyncing; // looking for the next sync after dropped bytes
	size_t fill;
	size_t nmarks;
	lidarframe_mark marks[LIDARFRAME_MARKS];
	// The longest kept tail is one byte short of a maximum frame.
	uint8_t buf[LIDARFRAME_MAX - 1 + LIDARFRAME_CHUNK];
};

void lidarframe_init(lidarframe_parser *p);
// Forgets the kept bytes, e.g. when the connection they came from is gone.
void lidarframe_reset(lidarframe_parser *p);
// Number of bytes kept for the next receive.
size_t lidarframe_pending(const lidarframe_parser *p);

// Parses the bytes of one receive, stamped `ts_us`, after those kept from earlier ones.
// Every point-data frame completed here is appended to `out` as a new lidar_segm whose
// start angle includes `angle_offset` (degrees). Returns the number of records appended.
int lidarframe_feed(lidarframe_parser *p, const uint8_t *data, size_t len, uint64_t ts_us,
		    float angle_offset, local_queue *out);

// Low 8 bits of the sum of `n` bytes.
uint8_t lidarframe_checksum(const uint8_t *b, size_t n);
