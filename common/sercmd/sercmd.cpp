// Control-board serial link: device set-up, command writes and the reader thread.
#include "sercmd/sercmd.h"

#include "base/clock.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

namespace {

bool baud_speed(int baudrate, speed_t *speed)
{
	switch (baudrate) {
	case 4800: *speed = B4800; return true;
	case 9600: *speed = B9600; return true;
	case 19200: *speed = B19200; return true;
	case 38400: *speed = B38400; return true;
	case 57600: *speed = B57600; return true;
	case 115200: *speed = B115200; return true;
	case 230400: *speed = B230400; return true;
	case 460800: *speed = B460800; return true;
	case 921600: *speed = B921600; return true;
	case 1000000: *speed = B1000000; return true;
	default: return false;
	}
}

// Raw 8N1, no flow control, modem lines ignored; reads return at once (the
// descriptor is non-blocking and the reader waits in poll).
int setup_line(int fd, speed_t speed)
{
	struct termios t;
	if (tcgetattr(fd, &t) < 0)
		return errno;
	t.c_iflag = 0;
	t.c_oflag = 0;
	t.c_lflag = 0;
	t.c_cc[VMIN] = 0;
	t.c_cc[VTIME] = 0;
	if (cfsetispeed(&t, speed) < 0 || cfsetospeed(&t, speed) < 0)
		return errno;
	t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
	t.c_cflag |= CS8 | CREAD | CLOCAL;
	if (tcsetattr(fd, TCSANOW, &t) < 0)
		return errno;
	(void)tcflush(fd, TCIOFLUSH);
	return 0;
}

// Cuts the driver's receive delay where the driver allows it; USB adapters
// and pseudo-terminals often refuse, which only costs latency.
void try_low_latency(int fd)
{
	struct serial_struct ss;
	if (ioctl(fd, TIOCGSERIAL, &ss) < 0)
		return;
	ss.flags |= ASYNC_LOW_LATENCY;
	(void)ioctl(fd, TIOCSSERIAL, &ss);
}

// One write per frame under the lock, so the reader's state polls and the
// callers' commands never interleave on the line.
int send_frame(sercmd *ctx, const uint8_t *frame, size_t len)
{
	std::lock_guard<std::mutex> lk(ctx->lock);
	ssize_t n = ::write(ctx->fd, frame, len);
	int err = errno;
	// Also after a failed write: the reader then waits a full period before
	// polling again instead of retrying a broken line on every pass.
	ctx->last_tx_us = qor_mono_us();
	return sercmd_write_status(n, len, err);
}

void consume(sercmd *ctx, uint64_t arrival_us)
{
	const size_t have = static_cast<size_t>(ctx->rxlen);
	sercmd_scan_result r = sercmd_scan(ctx->rxbuf, have, arrival_us);
	if (r.has_state || r.has_param || r.has_ack) {
		std::lock_guard<std::mutex> lk(ctx->lock);
		if (r.has_state)
			ctx->state = r.state;
		if (r.has_param)
			ctx->param = r.param;
		if (r.has_ack)
			ctx->ack = r.ack;
	}
	if (!r.out.empty())
		std::fputs(r.out.c_str(), stdout);
	if (!r.err.empty())
		std::fputs(r.err.c_str(), stderr);
	std::memmove(ctx->rxbuf, ctx->rxbuf + r.used, have - r.used);
	ctx->rxlen = static_cast<int>(have - r.used);
}

template <typename R> int get_record(sercmd *ctx, R sercmd::*rec, R *out)
{
	if (!ctx || !out)
		return SERCMD_EINVAL;
	std::lock_guard<std::mutex> lk(ctx->lock);
	*out = ctx->*rec;
	return out->ts_us ? 0 : SERCMD_ENODATA;
}

} // namespace

int sercmd_write_status(ssize_t written, size_t len, int err)
{
	if (written >= 0 && static_cast<size_t>(written) == len)
		return 0;
	if (written >= 0)
		return EIO;
	return err ? err : EIO;
}

int sercmd_create(sercmd **out, const char *name, int baudrate)
{
	if (!out || !name)
		return SERCMD_EINVAL;
	std::unique_ptr<sercmd> ctx(new (std::nothrow) sercmd);
	if (!ctx)
		return ENOMEM;
	speed_t speed;
	if (!baud_speed(baudrate, &speed)) {
		std::fprintf(stderr, "unsupport baudrate=%d\n", baudrate);
		return EINVAL;
	}
	char path[PATH_MAX];
	int n = name[0] == '/' ? std::snprintf(path, sizeof path, "%s", name)
			       : std::snprintf(path, sizeof path, "/dev/%s", name);
	if (n < 0 || static_cast<size_t>(n) >= sizeof path)
		return ENAMETOOLONG;

	unique_fd fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
	if (!fd.valid())
		return errno;
	// Two programs driving the board at once would interleave frames.
	if (::ioctl(fd.get(), TIOCEXCL) < 0)
		return errno;
	if (int rc = setup_line(fd.get(), speed))
		return rc;
	try_low_latency(fd.get());

	ctx->fd = fd.get();
	ctx->running = 1;
	try {
		ctx->thread = std::thread(thread_read_sercmd, ctx.get());
	} catch (const std::system_error &e) {
		return e.code().value();
	}
	(void)fd.release();
	*out = ctx.release();
	return 0;
}

void sercmd_destroy(sercmd *ctx)
{
	if (!ctx)
		return;
	ctx->running = 0;
	if (ctx->thread.joinable())
		ctx->thread.join();
	if (ctx->fd >= 0)
		(void)::close(ctx->fd);
	delete ctx;
}

int sercmd_ctrl_misc(sercmd *ctx, int code)
{
	sercmd_misc_frame f;
	if (int rc = sercmd_frame_misc(code, f))
		return rc;
	if (!ctx)
		return SERCMD_EINVAL;
	return send_frame(ctx, f.data(), f.size());
}

int sercmd_ctrl_motion(sercmd *ctx, int mode, float value, float speed)
{
	sercmd_motion_frame f;
	if (int rc = sercmd_frame_motion(mode, value, speed, f))
		return rc;
	if (!ctx)
		return SERCMD_EINVAL;
	return send_frame(ctx, f.data(), f.size());
}

int sercmd_get_state(sercmd *ctx, sercmd_state *out)
{
	return get_record(ctx, &sercmd::state, out);
}

int sercmd_get_param(sercmd *ctx, sercmd_param *out)
{
	return get_record(ctx, &sercmd::param, out);
}

int sercmd_get_ack(sercmd *ctx, sercmd_ack *out)
{
	return get_record(ctx, &sercmd::ack, out);
}

const char *sercmd_strerror(int code)
{
	switch (code) {
	case SERCMD_EINVAL: return "Invalid Arguments";
	case SERCMD_ENOTSUP: return "Not Support";
	case SERCMD_EREFUSE: return "Refuse";
	case SERCMD_ENODATA: return "No data";
	case SERCMD_EBUSY: return "Device Busy";
	default: return std::strerror(code);
	}
}

void thread_read_sercmd(sercmd *ctx)
{
	std::printf("SerCmd read thread enter\n");
	while (ctx->running.load()) {
		const int64_t now = qor_mono_us();
		bool quiet;
		{
			std::lock_guard<std::mutex> lk(ctx->lock);
			quiet = now - ctx->last_tx_us > SERCMD_POLL_US;
		}
		// The board only reports its state when asked; a failed poll is
		// retried a period later (send_frame refreshed last_tx_us).
		if (quiet)
			(void)sercmd_ctrl_misc(ctx, MISC_OP_GETSTATE);

		struct pollfd pfd = {ctx->fd, POLLIN, 0};
		int rc = ::poll(&pfd, 1, static_cast<int>(SERCMD_POLL_US / 1000));
		if (rc < 0) {
			if (errno == EINTR)
				continue;
			std::perror("poll");
			break;
		}
		if (rc == 0)
			continue;
		const uint64_t arrival_us = static_cast<uint64_t>(qor_mono_us());
		const bool failed = pfd.revents & (POLLHUP | POLLERR | POLLNVAL);

		// A hang-up is read too: the read then reports the end of the line
		// instead of poll waking us at once on every pass.
		if (pfd.revents & (POLLIN | POLLHUP)) {
			if (ctx->rxlen >= static_cast<int>(SERCMD_RXBUF_SIZE))
				ctx->rxlen = 0; // unreachable: the scan keeps less than a frame
			ssize_t n = ::read(ctx->fd, ctx->rxbuf + ctx->rxlen,
					   SERCMD_RXBUF_SIZE - static_cast<size_t>(ctx->rxlen));
			if (n < 0 && !failed && (errno == EAGAIN || errno == EINTR))
				continue;
			if (n <= 0) {
				std::fprintf(stderr, "read return %d\n", static_cast<int>(n));
				break;
			}
			ctx->rxlen += static_cast<int>(n);
			consume(ctx, arrival_us);
		}
		if (pfd.revents & (POLLERR | POLLNVAL)) {
			std::fprintf(stderr, "poll error or invalid");
			break;
		}
	}
	std::printf("SerCmd read thread exit\n");
}
