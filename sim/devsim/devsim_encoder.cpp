// The emulated angle encoder device.
#include "devsim_encoder.h"

#include "devsim_dev.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>

namespace {

// How long open waits for the feed's configuration record.
constexpr int kConfigTimeoutMs = 5000;

class encoder final : public devsim_dev {
public:
	encoder(int fd, const unsigned char *cfg) : devsim_dev(fd) { memcpy(cfg_, cfg, sizeof cfg_); }

	ssize_t read(void *buf, size_t n) override;
	int ioctl(unsigned long request, void *arg) override;
	short poll_state(short events, bool pump, bool *watch) override;

private:
	void pump_locked();
	void take_locked(unsigned char *out, size_t records);

	std::mutex mu_;
	unsigned char cfg_[kDevsimEncoderConfigSize];
	// Records received from the feed and not yet read, at most the last one partial. The
	// feed socket holds the rest, so this bounds what the shim keeps.
	unsigned char buf_[kDevsimEncoderEventSize * 8];
	size_t have_ = 0;
	bool more_ = false; // the last pump stopped on a full buffer, not an empty socket
	bool eof_ = false;
};

// Pulls what the feed has sent, without waiting, up to the buffer's size.
void encoder::pump_locked()
{
	while (!eof_ && have_ < sizeof buf_) {
		const size_t asked = sizeof buf_ - have_;
		ssize_t r = recv(fd_, buf_ + have_, asked, MSG_DONTWAIT);
		if (r > 0) {
			have_ += static_cast<size_t>(r);
			// A stream socket that gave less than asked had no more: another
			// receive would only fail with EAGAIN.
			if (static_cast<size_t>(r) < asked) {
				more_ = false;
				return;
			}
			more_ = true; // the buffer is full: the feed may hold more
			continue;
		}
		if (r < 0 && errno == EINTR)
			continue;
		// A broken feed ends like a closed one: the device has gone away.
		if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
			eof_ = true;
		more_ = false;
		break;
	}
}

void encoder::take_locked(unsigned char *out, size_t records)
{
	size_t bytes = records * kDevsimEncoderEventSize;
	memcpy(out, buf_, bytes);
	memmove(buf_, buf_ + bytes, have_ - bytes);
	have_ -= bytes;
}

ssize_t encoder::read(void *buf, size_t n)
{
	if (n == 0)
		return 0;
	// A record is never split: a request too small for one cannot be served.
	if (n < kDevsimEncoderEventSize)
		return -EINVAL;
	size_t want = n / kDevsimEncoderEventSize;
	auto *out = static_cast<unsigned char *>(buf);
	std::unique_lock lk(mu_);
	for (;;) {
		// The feed is pumped again only when the shim holds no whole record and
		// either nothing was taken yet or the last pump filled the buffer: the
		// usual read then costs one receive call at most, as a driver's read does.
		size_t done = 0;
		while (done < want) {
			if (have_ < kDevsimEncoderEventSize) {
				if (done && !more_)
					break;
				pump_locked();
			}
			size_t k = std::min(want - done, have_ / kDevsimEncoderEventSize);
			if (k == 0)
				break;
			take_locked(out + done * kDevsimEncoderEventSize, k);
			done += k;
		}
		if (done)
			return static_cast<ssize_t>(done * kDevsimEncoderEventSize);
		// A partial record left by a closed feed can never complete.
		if (eof_)
			return -EIO;
		if (nonblocking())
			return -EAGAIN;
		lk.unlock();
		int w = devsim_dev_wait_readable(fd_, -1);
		lk.lock();
		if (w < 0)
			return w;
	}
}

int encoder::ioctl(unsigned long request, void *arg)
{
	// The kernel takes the request as 32 bits, whatever width the caller passed.
	if (static_cast<uint32_t>(request) != kDevsimEncoderGetConfig)
		return -ENOTTY;
	if (!arg)
		return -EFAULT;
	std::lock_guard lk(mu_);
	memcpy(arg, cfg_, sizeof cfg_);
	return 0;
}

short encoder::poll_state(short events, bool pump, bool *watch)
{
	std::lock_guard lk(mu_);
	if (pump)
		pump_locked();
	*watch = false;
	short readable = events & (POLLIN | POLLRDNORM);
	if (have_ >= kDevsimEncoderEventSize)
		return readable;
	// A closed feed reads as an error, so a waiting program wakes up and sees EIO.
	if (eof_)
		return static_cast<short>(POLLERR | readable);
	*watch = true;
	return 0;
}

} // namespace

int devsim_encoder_open(const char *socket_path, int flags)
{
	int fd = devsim_dev_connect(socket_path, flags);
	if (fd < 0)
		return fd;
	unsigned char cfg[kDevsimEncoderConfigSize];
	int rc = devsim_dev_recv_exact(fd, cfg, sizeof cfg, kConfigTimeoutMs);
	if (rc < 0) {
		devsim_dev_close_unregistered(fd);
		return rc;
	}
	return devsim_dev_adopt(fd, [&] { return std::make_shared<encoder>(fd, cfg); });
}
