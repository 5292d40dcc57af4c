// Encoder device access.
#include "encoder.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Decodes the encoder device's packed little-endian configuration and event records, reads them
// through ioctl and read, and turns each event into the encoder history. encoder_fetch_config
// opens the device, reads the geometry, closes it and only then checks it. encoder_read_events
// decodes the whole events of one read, and encoder_apply_event either refreshes the last history
// record or appends a new one built by encoder_fill_rec. The caller's last_enc_us carries across
// calls and paces the copies due to the calculation.
static_assert(ENCODER_IOC_GET_CONFIG == _IOR('e', 10, uint8_t[ENCODER_CONFIG_SIZE]));

namespace {

uint16_t le16(const uint8_t *b)
{
	// Low byte first: bytes 0x34, 0x12 give 0x1234.
	return static_cast<uint16_t>(b[0] | b[1] << 8);
}

uint32_t le32(const uint8_t *b)
{
	return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
	       static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint64_t le64(const uint8_t *b)
{
	// The low 32-bit word comes first, then the high one shifted up.
	return static_cast<uint64_t>(le32(b)) | static_cast<uint64_t>(le32(b + 4)) << 32;
}

// With the strict comparison below, a repeated report is copied only once at least a full second
// has passed: last copy at 0, report at 1000000 µs gives 1000000 > 999999.
constexpr int64_t REPORT_COPY_US = 999999;

} // namespace

void encoder_config_decode(const uint8_t raw[ENCODER_CONFIG_SIZE], encoder_config *cfg)
{
	cfg->steps_per_revolution = le32(raw + 0);
	cfg->pulses_per_revolution = le16(raw + 4);
	cfg->steps_per_period = le16(raw + 6);
	cfg->report_interval_ms = le16(raw + 8);
	cfg->storages_count = le16(raw + 10);
	cfg->last_storages_value = le32(raw + 12);
	cfg->last_storages_monotime = le32(raw + 16);
}

void encoder_event_decode(const uint8_t raw[ENCODER_EVENT_SIZE], encoder_event *ev)
{
	ev->dir = static_cast<int8_t>(raw[4]);
	ev->log_flag = raw[5];
	ev->report_ns = le64(raw + 8);
	ev->revolution = le32(raw + 16);
	ev->step = le32(raw + 20);
	ev->step_mono_ns = le64(raw + 24);
	ev->step_real_ns = static_cast<int64_t>(le64(raw + 32));
	ev->event_millisteps = le32(raw + 52);
}

int encoder_open(const char *path, int flags)
{
	int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
	// A negative errno lets callers tell a failure from any valid descriptor with one sign test.
	return fd < 0 ? -errno : fd;
}

int encoder_get_config(int fd, encoder_config *cfg)
{
	uint8_t raw[ENCODER_CONFIG_SIZE] = {};
	if (::ioctl(fd, ENCODER_IOC_GET_CONFIG, raw) < 0)
		return -errno;
	encoder_config_decode(raw, cfg);
	return 0;
}

void encoder_print_config(FILE *out, const encoder_config *cfg)
{
	std::fprintf(out, "encoder config:\n");
	std::fprintf(out, "    steps_per_revolution=%u\n", cfg->steps_per_revolution);
	std::fprintf(out, "    pulses_per_revolution=%u\n", cfg->pulses_per_revolution);
	std::fprintf(out, "    steps_per_period=%u\n", cfg->steps_per_period);
	std::fprintf(out, "    report_interval_ms=%u\n", cfg->report_interval_ms);
	std::fprintf(out, "    storages_count=%d\n", cfg->storages_count);
	if (cfg->storages_count) {
		std::fprintf(out, "    last storages value=%u\n", cfg->last_storages_value);
		std::fprintf(out, "    last storages monotime=%u\n", cfg->last_storages_monotime);
	}
}

int encoder_check_config(const encoder_config *cfg, FILE *out, FILE *err)
{
	encoder_print_config(out, cfg);
	if (cfg->steps_per_revolution == 0 || cfg->steps_per_revolution > ENCODER_SPR_MAX) {
		std::fflush(out);
		std::fprintf(err, "ioctl ENCODER_IOC_GET_CONFIG: %s\n", std::strerror(EINVAL));
		std::fprintf(err, "cannot fetch encoder config\n");
		return -EINVAL;
	}
	return 0;
}

int encoder_fetch_config(const char *path, encoder_config *cfg)
{
	int fd = encoder_open(path, O_NONBLOCK);
	if (fd < 0) {
		// errno is restored from the returned code so perror prints the open's reason.
		errno = -fd;
		std::perror("open encoder device");
		std::fprintf(stderr, "cannot fetch encoder config\n");
		return -1;
	}
	int rc = encoder_get_config(fd, cfg);
	(void)::close(fd);
	if (rc < 0) {
		errno = -rc;
		std::perror("ioctl ENCODER_IOC_GET_CONFIG");
		std::fprintf(stderr, "cannot fetch encoder config\n");
		return -1;
	}
	return encoder_check_config(cfg, stdout, stderr) < 0 ? -1 : 0;
}

ssize_t encoder_read_events(int fd, encoder_event ev[ENCODER_EVENTS_PER_READ], int *nev)
{
	uint8_t buf[ENCODER_READ_SIZE] = {};
	*nev = 0;
	ssize_t n = ::read(fd, buf, sizeof(buf));
	if (n < 0)
		return -errno;
	// A 140-byte read gives two events of 69 bytes; the last 2 bytes are ignored, yet 140 is
	// returned.
	size_t count = static_cast<size_t>(n) / ENCODER_EVENT_SIZE;
	for (size_t i = 0; i < count; i++)
		encoder_event_decode(buf + i * ENCODER_EVENT_SIZE, &ev[i]);
	*nev = static_cast<int>(count);
	return n;
}

void encoder_fill_rec(enc_rec *r, const encoder_event *ev)
{
	r->report_us = static_cast<int64_t>(ev->report_ns / 1000);
	r->step_mono_us = ev->step_mono_ns / 1000;
	r->step_real_us = ev->step_real_ns / 1000;
	r->revolution = ev->revolution;
	r->millisteps = ev->step * 1000u;
}

int encoder_apply_event(local_queue *history, const encoder_event *ev, int64_t *last_enc_us,
			encoder_rule_out *out)
{
	*out = {};
	enc_rec *last = lq_last<enc_rec>(history);
	// Compared in µs, so a step at 5000400 ns matches a last record at 5000 µs and counts as a
	// repeat.
	if (last && last->step_mono_us >= ev->step_mono_ns / 1000) {
		last->report_us = static_cast<int64_t>(ev->report_ns / 1000);
		if (last->report_us - *last_enc_us > REPORT_COPY_US) {
			out->to_calc = last;
			*last_enc_us = last->report_us;
		}
		return 0;
	}
	// Set before the allocation, so a step skipped for lack of memory is still logged.
	if (ev->log_flag)
		out->log = ev->dir > 0 ? 1 : -1;
	enc_rec *r = rec_enc_alloc();
	if (!r)
		return -ENOMEM;
	encoder_fill_rec(r, ev);
	// Only steps later than the last record reach here, so the history stays in step-time order.
	lq_append(history, qnode_of(r));
	out->added = r;
	out->to_calc = r;
	*last_enc_us = r->report_us;
	return 0;
}

void encoder_print_event(FILE *out, const char *prefix, const encoder_event *ev)
{
	std::fprintf(out, "%srecv and %s event steps=%.3lf dir=%d\n", prefix,
		     ev->dir > 0 ? "use" : "ignore", ev->event_millisteps * 0.001, ev->dir);
}
