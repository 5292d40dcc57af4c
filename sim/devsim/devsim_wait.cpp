// select and poll over sets that hold emulated devices.
#include "devsim_wait.h"

#include "devsim_dev.h"
#include "devsim_real.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

namespace {

int64_t mono_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timespec to_timespec(int64_t ns)
{
	timespec ts;
	ts.tv_sec = static_cast<time_t>(ns / 1000000000);
	ts.tv_nsec = static_cast<long>(ns % 1000000000);
	return ts;
}

// fd_set bits by hand: the fortified FD_ISSET aborts past FD_SETSIZE, and nfds may go beyond.
constexpr int kBits = static_cast<int>(sizeof(unsigned long) * CHAR_BIT);

bool isset(const fd_set *s, int fd)
{
	auto *w = reinterpret_cast<const unsigned long *>(s);
	return s && (w[fd / kBits] >> (fd % kBits) & 1UL);
}

void setbit(fd_set *s, int fd)
{
	reinterpret_cast<unsigned long *>(s)[fd / kBits] |= 1UL << (fd % kBits);
}

void clearbits(fd_set *s, int nfds)
{
	if (!s)
		return;
	auto *w = reinterpret_cast<unsigned long *>(s);
	for (int i = 0; i < (nfds + kBits - 1) / kBits; i++)
		w[i] = 0;
}

} // namespace

bool devsim_wait_poll_has_dev(const struct pollfd *fds, nfds_t n)
{
	if (!devsim_dev_any_live())
		return false;
	for (nfds_t i = 0; i < n; i++)
		if (devsim_dev_lookup(fds[i].fd))
			return true;
	return false;
}

int devsim_wait_poll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask)
{
	// A program waits on a handful of descriptors many times a second: those sets
	// live on the stack, larger ones on the heap.
	constexpr nfds_t kSmall = 8;
	std::shared_ptr<devsim_dev> small_devs[kSmall];
	pollfd small_work[kSmall];
	std::vector<std::shared_ptr<devsim_dev>> big_devs;
	std::vector<pollfd> big_work;
	std::shared_ptr<devsim_dev> *devs = small_devs;
	pollfd *work = small_work;
	if (n > kSmall) {
		try {
			big_devs.resize(n);
			big_work.resize(n);
		} catch (const std::bad_alloc &) {
			return -ENOMEM;
		}
		devs = big_devs.data();
		work = big_work.data();
	}
	for (nfds_t i = 0; i < n; i++) {
		work[i] = fds[i];
		devs[i] = devsim_dev_lookup(fds[i].fd);
	}
	int64_t deadline = timeout ? mono_ns() + static_cast<int64_t>(timeout->tv_sec) * 1000000000 + timeout->tv_nsec
				   : -1;
	// Before the wait only what the shim already holds counts (a socket with something in
	// it makes the wait return at once); after it, a device whose socket spoke is pumped.
	for (;;) {
		bool ready = false;
		for (nfds_t i = 0; i < n; i++) {
			work[i].revents = 0;
			if (!devs[i])
				continue;
			bool watch = false;
			if (devs[i]->poll_state(fds[i].events, false, &watch))
				ready = true;
			// Wait on the socket only while feed data could make the device ready.
			work[i].fd = watch ? fds[i].fd : -1;
			work[i].events = POLLIN;
		}
		timespec t{};
		const timespec *tp = nullptr;
		if (ready) {
			tp = &t;
		} else if (deadline >= 0) {
			int64_t left = deadline - mono_ns();
			t = to_timespec(left > 0 ? left : 0);
			tp = &t;
		}
		if (devsim_real_ppoll(work, n, tp, mask) < 0)
			return -errno;
		int count = 0;
		for (nfds_t i = 0; i < n; i++) {
			if (devs[i]) {
				bool watch;
				fds[i].revents = devs[i]->poll_state(fds[i].events, work[i].revents != 0, &watch);
			} else {
				fds[i].revents = work[i].revents;
			}
			if (fds[i].revents)
				count++;
		}
		if (count > 0 || (deadline >= 0 && mono_ns() >= deadline))
			return count;
		// Only a device's feed moved, without completing a record or frame: wait on with
		// the time left.
	}
}

bool devsim_wait_select_has_dev(int nfds, const fd_set *r, const fd_set *w, const fd_set *e)
{
	if (!devsim_dev_any_live())
		return false;
	for (int fd = 0; fd < nfds; fd++)
		if ((isset(r, fd) || isset(w, fd) || isset(e, fd)) && devsim_dev_lookup(fd))
			return true;
	return false;
}

int devsim_wait_select(int nfds, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout,
		       const sigset_t *mask, struct timespec *left)
{
	std::vector<pollfd> pfds;
	try {
		for (int fd = 0; fd < nfds; fd++) {
			short ev = 0;
			if (isset(r, fd))
				ev |= POLLIN | POLLRDNORM | POLLRDBAND;
			if (isset(w, fd))
				ev |= POLLOUT | POLLWRNORM | POLLWRBAND;
			if (isset(e, fd))
				ev |= POLLPRI;
			if (ev)
				pfds.push_back({fd, ev, 0});
		}
	} catch (const std::bad_alloc &) {
		return -ENOMEM;
	}
	int64_t start = mono_ns();
	int rc = devsim_wait_poll(pfds.data(), pfds.size(), timeout, mask);
	if (left && timeout) {
		int64_t rest = static_cast<int64_t>(timeout->tv_sec) * 1000000000 + timeout->tv_nsec -
			       (mono_ns() - start);
		*left = to_timespec(rest > 0 ? rest : 0);
	}
	if (rc < 0)
		return rc;
	for (const pollfd &p : pfds)
		if (p.revents & POLLNVAL)
			return -EBADF;
	clearbits(r, nfds);
	clearbits(w, nfds);
	clearbits(e, nfds);
	int count = 0;
	// The kernel's own mapping of poll events onto the three sets.
	for (const pollfd &p : pfds) {
		if (r && (p.events & POLLIN) && (p.revents & (POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR))) {
			setbit(r, p.fd);
			count++;
		}
		if (w && (p.events & POLLOUT) && (p.revents & (POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR))) {
			setbit(w, p.fd);
			count++;
		}
		if (e && (p.events & POLLPRI) && (p.revents & POLLPRI)) {
			setbit(e, p.fd);
			count++;
		}
	}
	return count;
}
