// Control-board serial link: opens the line, sends command frames and keeps
// the board's latest reports, received by one reader thread per line.
//
// Lifecycle: sercmd_create opens and configures the device and starts the
// reader; the reader asks for the board state whenever nothing was written
// for 100 ms and stores every report with its arrival time; sercmd_destroy
// stops and joins the reader, then closes the device. If the line fails the
// reader ends by itself: the context stays valid, commands still go out, and
// the reports simply age (callers judge them by ts_us).
//
// Result codes: 0 on success; an errno value when a system call fails (EIO
// when the line took only part of a frame); SERCMD_E* (1001-1005) otherwise.
#pragma once

#include "sercmd/sercmd_frame.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

constexpr size_t SERCMD_RXBUF_SIZE = 4096;
// Quiet time after which the reader asks for the state; also its poll timeout.
constexpr int64_t SERCMD_POLL_US = 100000;

// One serial line. Created by sercmd_create, freed by sercmd_destroy; use the
// getters rather than the fields, which the reader thread changes.
struct sercmd {
	int fd = -1;
	std::atomic<int> running{0}; // cleared to stop the reader
	std::thread thread;
	std::mutex lock;             // whole-frame writes, last_tx_us and the three records
	uint8_t rxbuf[SERCMD_RXBUF_SIZE];
	int rxlen = 0;               // reader thread only
	int64_t last_tx_us = 0;      // monotonic time of the last command written
	sercmd_state state{};
	sercmd_param param{};
	sercmd_ack ack{};
};

// Opens `name` (used as is when it begins with '/', else under /dev/) at
// `baudrate` (4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600
// or 1000000) in raw 8N1 for exclusive use, and starts the reader. On success
// stores the context in *out and returns 0; on failure returns the code and
// leaves nothing open (*out untouched). An unlisted rate prints
// "unsupport baudrate=%d\n" to standard error and returns EINVAL.
int sercmd_create(sercmd **out, const char *name, int baudrate);

// Stops and joins the reader, closes the device and frees the context.
// A null context is ignored.
void sercmd_destroy(sercmd *ctx);

// Sends one MISC_OP_* command. Codes without a frame (MISC_OP_SETERROR, any
// unknown code) return SERCMD_EINVAL and send nothing.
int sercmd_ctrl_misc(sercmd *ctx, int code);

// Sends one motion command (MOTION_*); see sercmd_frame_motion for the values.
// Values it refuses return SERCMD_EINVAL and send nothing.
int sercmd_ctrl_motion(sercmd *ctx, int mode, float value, float speed);

// Copy the latest report, taken under the lock. Return 0, or SERCMD_ENODATA
// when none has arrived yet (the copy then has ts_us 0), or SERCMD_EINVAL for
// null arguments. Reports are never cleared: a copy may predate the last
// command.
int sercmd_get_state(sercmd *ctx, sercmd_state *out);
int sercmd_get_param(sercmd *ctx, sercmd_param *out);
int sercmd_get_ack(sercmd *ctx, sercmd_ack *out);

// Text of a result code: the module's own texts for 1001-1005, else strerror.
const char *sercmd_strerror(int code);

// The reader thread's body, started by sercmd_create.
void thread_read_sercmd(sercmd *ctx);

// Result of writing one `len`-byte frame: `written` and `err` are write()'s
// return value and errno. A short or empty write leaves a broken frame on the
// line, so it is a failure (EIO), never a success.
int sercmd_write_status(ssize_t written, size_t len, int err);
