// Wake-up signal.
#include "base/wake.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/eventfd.h>
#include <unistd.h>

int wake_open(wake_sig *w)
{
	int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (fd < 0)
		return -errno;
	w->fd.reset(fd);
	return 0;
}

void wake_raise(wake_sig *w)
{
	if (!w || !w->fd.valid())
		return;
	uint64_t one = 1;
	// The only failure on a valid eventfd is a counter at its limit, which is raised
	// already.
	(void)!::write(w->fd.get(), &one, sizeof one);
}

bool wake_clear(wake_sig *w)
{
	if (!w || !w->fd.valid())
		return false;
	uint64_t n;
	return ::read(w->fd.get(), &n, sizeof n) == static_cast<ssize_t>(sizeof n);
}

int wake_fd(const wake_sig *w)
{
	return w ? w->fd.get() : -1;
}

int wake_poll(pollfd *fds, nfds_t n, int64_t timeout_us)
{
	timespec ts{};
	const timespec *tp = nullptr;
	if (timeout_us >= 0) {
		// time_t is 32 bits on the board: the seconds of any timeout we use fit.
		ts.tv_sec = static_cast<time_t>(timeout_us / 1000000);
		ts.tv_nsec = static_cast<long>(timeout_us % 1000000) * 1000;
		tp = &ts;
	}
	int r = ::ppoll(fds, n, tp, nullptr);
	return r < 0 ? -errno : r;
}
