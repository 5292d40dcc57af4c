// Settings, descriptor table and feed socket helpers of the device shim.
#include "devsim_dev.h"

#include "devsim_real.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unordered_map>

namespace {

devsim_settings load_settings()
{
	devsim_settings s{};
	const char *v = getenv("DEVSIM_ENCODER");
	if (v)
		s.encoder_socket = v;
	v = getenv("DEVSIM_CAMERA");
	if (v)
		s.camera_socket = v;
	v = getenv("DEVSIM_CAMERA_PATH");
	s.camera_path = v && *v ? v : "/dev/video0";
	s.camera_buffers = 4;
	v = getenv("DEVSIM_CAMERA_BUFFERS");
	if (v && *v) {
		char *end = nullptr;
		errno = 0;
		long n = strtol(v, &end, 10);
		// 32 is the most buffers a V4L2 queue can hold.
		if (errno || *end || n < 0 || n > 32)
			fprintf(stderr, "devsim: DEVSIM_CAMERA_BUFFERS=%s is not a number from 0 to 32, using 4\n", v);
		else
			s.camera_buffers = static_cast<unsigned>(n);
	}
	s.any = !s.encoder_socket.empty() || !s.camera_socket.empty();
	return s;
}

// Descriptors below kBitmapFds have a bit telling whether they may be ours, so that reads and
// closes of every other descriptor pass without taking the lock.
constexpr int kBitmapFds = 4096;
std::atomic<uint64_t> g_bits[kBitmapFds / 64];
std::atomic<int> g_live{0};
constinit std::mutex g_mu;

// Never destroyed: programs close descriptors from their own static destructors.
std::unordered_map<int, std::shared_ptr<devsim_dev>> &table()
{
	static auto *t = new std::unordered_map<int, std::shared_ptr<devsim_dev>>;
	return *t;
}

void set_bit(int fd, bool on)
{
	if (fd >= kBitmapFds)
		return;
	uint64_t bit = uint64_t{1} << (fd % 64);
	if (on)
		g_bits[fd / 64].fetch_or(bit, std::memory_order_release);
	else
		g_bits[fd / 64].fetch_and(~bit, std::memory_order_release);
}

int64_t mono_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

const devsim_settings &devsim_settings_get()
{
	static const devsim_settings s = load_settings();
	return s;
}

void *devsim_dev::mmap(void *, size_t, int, int, off_t, int *err)
{
	*err = ENODEV;
	return MAP_FAILED;
}

bool devsim_dev::nonblocking() const
{
	int fl = fcntl(fd_, F_GETFL);
	return fl >= 0 && (fl & O_NONBLOCK);
}

int devsim_dev_connect(const char *path, int flags)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	size_t len = strlen(path);
	if (len >= sizeof addr.sun_path)
		return -ENAMETOOLONG;
	memcpy(addr.sun_path, path, len);
	int fd = socket(AF_UNIX, SOCK_STREAM | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0), 0);
	if (fd < 0)
		return -errno;
	int rc;
	do
		rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
	while (rc < 0 && errno == EINTR);
	if (rc < 0) {
		int e = errno;
		(void)devsim_real_close(fd);
		return -e;
	}
	if ((flags & O_NONBLOCK) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
		int e = errno;
		(void)devsim_real_close(fd);
		return -e;
	}
	return fd;
}

void devsim_dev_close_unregistered(int fd)
{
	(void)devsim_real_close(fd);
}

int devsim_dev_recv_exact(int fd, void *buf, size_t n, int timeout_ms)
{
	auto *p = static_cast<unsigned char *>(buf);
	size_t got = 0;
	int64_t deadline = mono_ms() + timeout_ms;
	while (got < n) {
		ssize_t r = recv(fd, p + got, n - got, MSG_DONTWAIT);
		if (r > 0) {
			got += static_cast<size_t>(r);
			continue;
		}
		if (r == 0)
			return -EIO;
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			return -EIO;
		int64_t left = deadline - mono_ms();
		if (left <= 0)
			return -ETIMEDOUT;
		int w = devsim_dev_wait_readable(fd, static_cast<int>(left));
		if (w < 0 && w != -EINTR)
			return w;
	}
	return 0;
}

int devsim_dev_wait_readable(int fd, int timeout_ms)
{
	pollfd p{fd, POLLIN, 0};
	int rc = devsim_real_poll(&p, 1, timeout_ms);
	if (rc < 0)
		return -errno;
	if (rc > 0 && (p.revents & POLLNVAL))
		return -EBADF;
	return rc;
}

int devsim_dev_register(int fd, std::shared_ptr<devsim_dev> dev)
{
	std::lock_guard lk(g_mu);
	try {
		// A stale entry can only be left by a descriptor closed behind the shim's back
		// (dup2 over it, close_range): the new device replaces it.
		auto [it, fresh] = table().insert_or_assign(fd, std::move(dev));
		(void)it;
		if (fresh)
			g_live.fetch_add(1, std::memory_order_release);
	} catch (const std::bad_alloc &) {
		return -ENOMEM;
	}
	set_bit(fd, true);
	return 0;
}

bool devsim_dev_maybe_ours(int fd)
{
	if (fd < 0)
		return false;
	if (fd < kBitmapFds)
		return g_bits[fd / 64].load(std::memory_order_acquire) & (uint64_t{1} << (fd % 64));
	return g_live.load(std::memory_order_acquire) > 0;
}

bool devsim_dev_any_live()
{
	return g_live.load(std::memory_order_acquire) > 0;
}

std::shared_ptr<devsim_dev> devsim_dev_lookup(int fd)
{
	if (!devsim_dev_maybe_ours(fd))
		return nullptr;
	std::lock_guard lk(g_mu);
	auto it = table().find(fd);
	return it == table().end() ? nullptr : it->second;
}

int devsim_dev_close(int fd)
{
	if (!devsim_dev_maybe_ours(fd))
		return -2;
	std::lock_guard lk(g_mu);
	auto it = table().find(fd);
	if (it == table().end())
		return -2;
	std::shared_ptr<devsim_dev> dev = std::move(it->second);
	table().erase(it);
	g_live.fetch_sub(1, std::memory_order_release);
	set_bit(fd, false);
	dev->closing();
	// Closed under the lock: the number may be handed out again as soon as it is closed.
	return devsim_real_close(fd);
}
