// Lidar frame parser: turns the lidar's TCP byte stream into lidar segment records.
//
// Frames: 02 02 02 02, a big-endian 16-bit total length (> 8), op, cmd, payload and a
// checksum byte (low 8 bits of the sum of all bytes before it). Point-data frames
// (op 0x12, cmd 0x32) become lidar_segm records; other frames are reported and skipped.
//
// The stream is parsed across receives: bytes that do not yet make a whole frame are kept
// and parsed with the next receive, so a frame cut by the end of a receive is not lost.
// Each frame carries the timestamp of the receive that delivered its first byte. The
// parser does no I/O of its own besides its messages.
//
// A damaged frame costs that frame and nothing after it:
// - A length of 8 or less, or above LIDARFRAME_MAX, is no frame: the sync was false.
// - A frame with a bad checksum is skipped by its own length when the bytes there begin
//   a frame (a sync and a possible length); its body, where a false sync may hide, is
//   never searched. When they do not, the length itself was damaged and the parser moves
//   on one byte at a time. Whether they do is decided once those bytes have arrived.
// - While moving on byte by byte, a sync whose claimed frame has not fully arrived is
//   passed over as soon as a complete frame with a good checksum stands behind it, so a
//   false sync never makes good frames wait for the bytes it claims.
// - Each fault prints one line: the bytes dropped while looking for the next frame
//   (false syncs with bad checksums included) belong to the fault that started it.
#pragma once

#include "base/queue.h"

#include <cstddef>
#include <cstdint>

// The longest frame a lidar sends: its frames fit the 8192-byte receive of the link.
constexpr size_t LIDARFRAME_MAX = 8192;
constexpr size_t LIDARFRAME_HDR = 8;       // sync, length, op and cmd
// The most bytes kept between receives: a damaged frame and the start of what follows
// it, short of the header that decides where the next frame begins.
constexpr size_t LIDARFRAME_KEEP_MAX = LIDARFRAME_MAX + LIDARFRAME_HDR - 1;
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
	uint8_t buf[LIDARFRAME_KEEP_MAX + LIDARFRAME_CHUNK];
	uint8_t sums[LIDARFRAME_KEEP_MAX + LIDARFRAME_CHUNK + 1]; // scratch: running byte sums of buf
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
