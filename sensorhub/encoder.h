// Encoder device access: the geometry read at start-up, event records, and the rule that
// turns events into the encoder history.
#pragma once

#include "base/queue.h"
#include "records.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#define ENCODER_PATH "/dev/tachio-encoder"

// _IOR('e', 10, 20-byte record).
constexpr unsigned long ENCODER_IOC_GET_CONFIG = 0x8014650AUL;
constexpr size_t ENCODER_CONFIG_SIZE = 20;
constexpr size_t ENCODER_EVENT_SIZE = 69;
constexpr size_t ENCODER_EVENTS_PER_READ = 5;
constexpr size_t ENCODER_READ_SIZE = ENCODER_EVENT_SIZE * ENCODER_EVENTS_PER_READ;
// Positions within the revolution are counted in millisteps in 32 signed bits
// everywhere after the device, so a revolution may have at most this many steps.
constexpr uint32_t ENCODER_SPR_MAX = INT32_MAX / 1000;

struct encoder_config {
	uint32_t steps_per_revolution;
	uint16_t pulses_per_revolution;
	uint16_t steps_per_period;
	uint16_t report_interval_ms;
	uint16_t storages_count;         // the two fields below are valid when non-zero
	uint32_t last_storages_value;    // stored position, millisteps
	uint32_t last_storages_monotime; // monotonic s when it was stored
};

struct encoder_event {
	int8_t dir;      // > 0: the movement is used; otherwise ignored
	uint8_t log_flag;
	uint64_t report_ns; // monotonic ns of this report
	uint32_t revolution;
	uint32_t step;
	uint64_t step_mono_ns; // monotonic ns of the step giving the position
	int64_t step_real_ns;  // realtime ns of the same step
	uint32_t event_millisteps;
};

// Decoders of the device's little-endian packed records.
void encoder_config_decode(const uint8_t raw[ENCODER_CONFIG_SIZE], encoder_config *cfg);
void encoder_event_decode(const uint8_t raw[ENCODER_EVENT_SIZE], encoder_event *ev);

// Opens the device read-only with `flags` added (e.g. O_NONBLOCK). Returns the descriptor
// or -errno; prints nothing.
int encoder_open(const char *path, int flags);
// Reads the geometry of an open device. Returns 0 or -errno; prints nothing.
int encoder_get_config(int fd, encoder_config *cfg);
// Prints the "encoder config:" block.
void encoder_print_config(FILE *out, const encoder_config *cfg);
// Start-up check of a configuration read from the device: prints the block to `out`;
// a configuration without steps per revolution, which every angle divides by, or with
// more than ENCODER_SPR_MAX, is refused with the lines of a failed read on `err`.
// Returns 0 or -EINVAL.
int encoder_check_config(const encoder_config *cfg, FILE *out, FILE *err);
// The start-up read: opens `path` read-only and non-blocking, reads, prints and checks the
// geometry and closes the device. On failure prints the reason and "cannot fetch encoder
// config" to standard error and returns -1; the daemon then exits with status 1.
int encoder_fetch_config(const char *path, encoder_config *cfg);

// Reads up to five events from `fd` into `ev` (*nev of them). Returns the number of bytes
// read (any count is device activity; bytes past the last whole event are ignored) or
// -errno (-EAGAIN: nothing pending).
ssize_t encoder_read_events(int fd, encoder_event ev[ENCODER_EVENTS_PER_READ], int *nev);

// Builds the history record of a new step.
void encoder_fill_rec(enc_rec *r, const encoder_event *ev);

// What the encoder rule did with one event.
struct encoder_rule_out {
	enc_rec *added;   // new history record (a new step), or null
	enc_rec *to_calc; // record of which a copy is due to the calculation, or null
	int log;          // 0: not logged; 1: log as "use"; -1: log as "ignore"
};

// The encoder event rule. An event whose step time is not after that of the last history
// record is a repeated report: it only refreshes that record's report time, and the
// record is due to the calculation when more than a second has passed since the last
// copy. Otherwise the event is a new step: a new record is appended to `history` and is
// due at once; events with their log flag set are to be logged. `last_enc_us` is the
// report time of the last copy due, updated here. Returns 0, or -ENOMEM when the new
// record cannot be allocated (the step is skipped; `log` is still set).
int encoder_apply_event(local_queue *history, const encoder_event *ev, int64_t *last_enc_us,
			encoder_rule_out *out);

// Prints "<prefix>recv and use|ignore event steps=%.3lf dir=%d".
void encoder_print_event(FILE *out, const char *prefix, const encoder_event *ev);
