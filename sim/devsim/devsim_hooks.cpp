// Entry points of libdevsim.so: the C library calls a program makes on its devices, taken in
// front of the C library when the shim is preloaded (LD_PRELOAD).
//
// With none of DEVSIM_ENCODER and DEVSIM_CAMERA set, every call goes straight to the C
// library. Otherwise opening "/dev/tachio-encoder" or the camera path connects to the feed
// socket named by the variable, and the descriptor returned is that socket; the calls on it
// are answered by the emulated device, the calls on every other descriptor pass through.
#include "devsim_camera.h"
#include "devsim_dev.h"
#include "devsim_encoder.h"
#include "devsim_real.h"
#include "devsim_wait.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#define DEVSIM_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" [[noreturn]] void __chk_fail(void);

namespace {

// Opens the emulated device when path names one: returns true with the result (descriptor,
// or -1 with errno) in *fd; false when the path is not ours.
bool claim(const char *path, int flags, int *fd)
{
	const devsim_settings &s = devsim_settings_get();
	if (!s.any || !path)
		return false;
	int rc;
	if (!s.encoder_socket.empty() && strcmp(path, kDevsimEncoderPath) == 0)
		rc = devsim_encoder_open(s.encoder_socket.c_str(), flags);
	else if (!s.camera_socket.empty() && s.camera_path == path)
		rc = devsim_camera_open(s.camera_socket.c_str(), flags, s.camera_buffers);
	else
		return false;
	*fd = devsim_ret(rc);
	return true;
}

// Only absolute paths can name a device whatever the directory descriptor.
bool claim_at(int, const char *path, int flags, int *fd)
{
	return path && path[0] == '/' && claim(path, flags, fd);
}

bool needs_mode(int flags)
{
	return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

// The fortified opens refuse a creating open without its mode, as the C library does.
void check_open_2(int flags)
{
	if (needs_mode(flags))
		__chk_fail();
}

void timeout_ms_spec(int ms, timespec *ts, const timespec **tp)
{
	if (ms < 0) {
		*tp = nullptr;
		return;
	}
	ts->tv_sec = ms / 1000;
	ts->tv_nsec = static_cast<long>(ms % 1000) * 1000000;
	*tp = ts;
}

int poll_common(struct pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask)
{
	return devsim_ret(devsim_wait_poll(fds, n, timeout, mask));
}

void *mmap_common(void *addr, size_t len, int prot, int flags, int fd, off_t off, bool *handled)
{
	*handled = false;
	if (fd < 0)
		return nullptr;
	std::shared_ptr<devsim_dev> dev = devsim_dev_lookup(fd);
	if (!dev)
		return nullptr;
	*handled = true;
	int err = 0;
	void *p = dev->mmap(addr, len, prot, flags, off, &err);
	if (p == MAP_FAILED)
		errno = err;
	return p;
}

} // namespace

#define DEVSIM_MODE_ARG(flags, mode)                       \
	mode_t mode = 0;                                   \
	if (needs_mode(flags)) {                           \
		va_list ap;                                \
		va_start(ap, flags);                       \
		mode = static_cast<mode_t>(va_arg(ap, int)); \
		va_end(ap);                                \
	}

DEVSIM_EXPORT int open(const char *path, int flags, ...)
{
	DEVSIM_MODE_ARG(flags, mode)
	int fd;
	if (claim(path, flags, &fd))
		return fd;
	return devsim_real_open(path, flags, mode);
}

DEVSIM_EXPORT int open64(const char *path, int flags, ...)
{
	DEVSIM_MODE_ARG(flags, mode)
	int fd;
	if (claim(path, flags, &fd))
		return fd;
	return devsim_real_open64(path, flags, mode);
}

DEVSIM_EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
	DEVSIM_MODE_ARG(flags, mode)
	int fd;
	if (claim_at(dirfd, path, flags, &fd))
		return fd;
	return devsim_real_openat(dirfd, path, flags, mode);
}

DEVSIM_EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
	DEVSIM_MODE_ARG(flags, mode)
	int fd;
	if (claim_at(dirfd, path, flags, &fd))
		return fd;
	return devsim_real_openat64(dirfd, path, flags, mode);
}

DEVSIM_EXPORT int __open_2(const char *path, int flags)
{
	int fd;
	check_open_2(flags);
	if (claim(path, flags, &fd))
		return fd;
	return devsim_real_open_2(path, flags);
}

DEVSIM_EXPORT int __open64_2(const char *path, int flags)
{
	int fd;
	check_open_2(flags);
	if (claim(path, flags, &fd))
		return fd;
	return devsim_real_open64_2(path, flags);
}

DEVSIM_EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
	int fd;
	check_open_2(flags);
	if (claim_at(dirfd, path, flags, &fd))
		return fd;
	return devsim_real_openat_2(dirfd, path, flags);
}

DEVSIM_EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
	int fd;
	check_open_2(flags);
	if (claim_at(dirfd, path, flags, &fd))
		return fd;
	return devsim_real_openat64_2(dirfd, path, flags);
}

DEVSIM_EXPORT int close(int fd)
{
	int rc = devsim_dev_close(fd);
	return rc == -2 ? devsim_real_close(fd) : rc;
}

DEVSIM_EXPORT ssize_t read(int fd, void *buf, size_t n)
{
	if (std::shared_ptr<devsim_dev> dev = devsim_dev_lookup(fd))
		return devsim_ret(dev->read(buf, n));
	return devsim_real_read(fd, buf, n);
}

DEVSIM_EXPORT ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen)
{
	if (std::shared_ptr<devsim_dev> dev = devsim_dev_lookup(fd)) {
		if (n > buflen)
			__chk_fail();
		return devsim_ret(dev->read(buf, n));
	}
	return devsim_real_read_chk(fd, buf, n, buflen);
}

DEVSIM_EXPORT int ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (std::shared_ptr<devsim_dev> dev = devsim_dev_lookup(fd))
		return devsim_ret(dev->ioctl(request, arg));
	return devsim_real_ioctl(fd, request, arg);
}

DEVSIM_EXPORT void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
	bool handled;
	void *p = mmap_common(addr, len, prot, flags, fd, off, &handled);
	return handled ? p : devsim_real_mmap(addr, len, prot, flags, fd, off);
}

DEVSIM_EXPORT void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
	bool handled;
	void *p = mmap_common(addr, len, prot, flags, fd, off, &handled);
	return handled ? p : devsim_real_mmap64(addr, len, prot, flags, fd, off);
}

DEVSIM_EXPORT int munmap(void *addr, size_t len)
{
	if (devsim_camera_maps_live())
		return devsim_camera_munmap(addr, len);
	return devsim_real_munmap(addr, len);
}

DEVSIM_EXPORT int select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout)
{
	if (!devsim_wait_select_has_dev(nfds, r, w, e))
		return devsim_real_select(nfds, r, w, e, timeout);
	if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000)) {
		errno = EINVAL;
		return -1;
	}
	timespec ts{}, left{};
	if (timeout) {
		ts.tv_sec = timeout->tv_sec;
		ts.tv_nsec = timeout->tv_usec * 1000;
	}
	int rc = devsim_wait_select(nfds, r, w, e, timeout ? &ts : nullptr, nullptr, &left);
	// Linux select reports the time not waited through the timeout.
	if (timeout) {
		timeout->tv_sec = left.tv_sec;
		timeout->tv_usec = left.tv_nsec / 1000;
	}
	return devsim_ret(rc);
}

DEVSIM_EXPORT int pselect(int nfds, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout,
			  const sigset_t *mask)
{
	if (!devsim_wait_select_has_dev(nfds, r, w, e))
		return devsim_real_pselect(nfds, r, w, e, timeout, mask);
	if (timeout && (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000)) {
		errno = EINVAL;
		return -1;
	}
	return devsim_ret(devsim_wait_select(nfds, r, w, e, timeout, mask, nullptr));
}

// The C library declares the poll array write-only (an access attribute for its fortified
// checks), so the compiler takes reading the caller's events for reading uninitialised memory.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

DEVSIM_EXPORT int poll(struct pollfd *fds, nfds_t n, int timeout_ms)
{
	if (!devsim_wait_poll_has_dev(fds, n))
		return devsim_real_poll(fds, n, timeout_ms);
	timespec ts;
	const timespec *tp;
	timeout_ms_spec(timeout_ms, &ts, &tp);
	return poll_common(fds, n, tp, nullptr);
}

DEVSIM_EXPORT int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask)
{
	if (!devsim_wait_poll_has_dev(fds, n))
		return devsim_real_ppoll(fds, n, timeout, mask);
	if (timeout && (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000)) {
		errno = EINVAL;
		return -1;
	}
	return poll_common(fds, n, timeout, mask);
}

DEVSIM_EXPORT int __poll_chk(struct pollfd *fds, nfds_t n, int timeout_ms, size_t fdslen)
{
	if (fdslen / sizeof *fds < n)
		__chk_fail();
	if (!devsim_wait_poll_has_dev(fds, n))
		return devsim_real_poll_chk(fds, n, timeout_ms, fdslen);
	timespec ts;
	const timespec *tp;
	timeout_ms_spec(timeout_ms, &ts, &tp);
	return poll_common(fds, n, tp, nullptr);
}

DEVSIM_EXPORT int __ppoll_chk(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask,
			      size_t fdslen)
{
	if (fdslen / sizeof *fds < n)
		__chk_fail();
	if (!devsim_wait_poll_has_dev(fds, n))
		return devsim_real_ppoll_chk(fds, n, timeout, mask, fdslen);
	return poll_common(fds, n, timeout, mask);
}

#pragma GCC diagnostic pop
