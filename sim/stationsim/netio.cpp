// Socket helpers of the simulator's feeds.
#include "netio.h"

#include "base/clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Creates non-blocking, close-on-exec listening sockets (a Unix path or loopback TCP) and moves
// bytes to feed peers without ever blocking. netio_send hands each record to the kernel first and
// keeps only the part the kernel did not take in the peer's pend queue. netio_flush pushes that
// queue out later. netio_serve_wait is the feed loop's single wait: it polls the listener and
// every peer, discards what peers send, flushes queues when a socket turns writable, and closes
// the descriptor of any peer that is gone. netio_real_minus_mono_ns gives the offset between
// wall-clock and monotonic time.
int netio_listen_unix(const std::string &path, unique_fd *out)
{
	sockaddr_un sa{};
	// The test is >= because the copy below also takes the terminating NUL, so the path must leave
	// one byte of sun_path free.
	if (path.size() >= sizeof(sa.sun_path))
		return -ENAMETOOLONG;
	sa.sun_family = AF_UNIX;
	std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
	unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
	if (!fd.valid())
		return -errno;
	(void)::unlink(path.c_str());
	// The old socket file is unlinked just above because bind on an existing path fails with
	// EADDRINUSE.
	if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0 || ::listen(fd.get(), 8) < 0)
		return -errno;
	*out = std::move(fd);
	return 0;
}

int netio_listen_tcp_local(int port, unique_fd *out, int *bound)
{
	unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
	if (!fd.valid())
		return -errno;
	// SO_REUSEADDR lets a fixed port be bound again while connections from a previous run linger
	// in TIME_WAIT; if setting it fails, the code carries on.
	int one = 1;
	(void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(static_cast<uint16_t>(port));
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0 || ::listen(fd.get(), 8) < 0)
		return -errno;
	// With port 0 the kernel picks a free port, and getsockname reads back the one it chose.
	socklen_t len = sizeof(sa);
	if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&sa), &len) < 0)
		return -errno;
	*bound = ntohs(sa.sin_port);
	*out = std::move(fd);
	return 0;
}

int netio_accept(int lfd, unique_fd *out)
{
	int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
	// EWOULDBLOCK is folded into -EAGAIN so that callers test a single value for "nothing
	// pending".
	if (fd < 0)
		return errno == EWOULDBLOCK ? -EAGAIN : -errno;
	out->reset(fd);
	return 0;
}

static ssize_t send_some(int fd, const uint8_t *p, size_t n)
{
	ssize_t r;
	// EINTR is retried. MSG_NOSIGNAL stops a closed peer from raising SIGPIPE, and MSG_DONTWAIT
	// keeps this socket call from blocking.
	do
		r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
	while (r < 0 && errno == EINTR);
	// A full socket buffer counts as zero bytes taken rather than an error, so the caller queues
	// the whole record.
	if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		return 0;
	return r;
}

netio_send_result netio_send(netio_peer *p, const void *data, size_t n)
{
	auto *b = static_cast<const uint8_t *>(data);
	// Queued bytes must go out before anything new, or records would reach the peer out of order.
	if (!p->pend.empty()) {
		if (netio_flush(p) < 0)
			return NETIO_LOST;
		if (!p->pend.empty()) {
			// The size is checked first so that limit - size cannot wrap. For example, with a 1
			// MiB limit and 1,000,000 bytes queued, a 100,000-byte record is dropped, since only
			// 48,576 bytes of room are left.
			if (p->pend.size() >= p->limit || n > p->limit - p->pend.size())
				return NETIO_DROPPED;
			p->pend.insert(p->pend.end(), b, b + n);
			return NETIO_SENT;
		}
	}
	ssize_t r = send_some(p->fd.get(), b, n);
	if (r < 0)
		return NETIO_LOST;
	// If the kernel takes 3000 bytes of a 5000-byte record, the last 2000 go into pend.
	if (static_cast<size_t>(r) < n) {
		// A record once begun must be finished, whatever the limit.
		p->pend.insert(p->pend.end(), b + r, b + n);
	}
	return NETIO_SENT;
}

int netio_flush(netio_peer *p)
{
	if (p->pend.empty())
		return 0;
	ssize_t r = send_some(p->fd.get(), p->pend.data(), p->pend.size());
	if (r < 0)
		return -1;
	// When send_some returns 0, nothing is erased and the queue waits for the next POLLOUT.
	p->pend.erase(p->pend.begin(), p->pend.begin() + r);
	return 0;
}

int netio_drain(int fd)
{
	uint8_t buf[512];
	for (;;) {
		ssize_t r = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (r > 0)
			continue;
		// Reading stops once the socket would block. A return of 0 (end of stream) or any other
		// error gives -1.
		if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			return 0;
		return -1;
	}
}

static int64_t ns_of(const timespec &t)
{
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t netio_real_minus_mono_ns(void)
{
	// A realtime reading bracketed by two monotonic ones; a thread preempted
	// between the readings would be off by the whole pause, so the tightest
	// of a few brackets wins.
	int64_t best = 0, best_span = INT64_MAX;
	// The loop stops after four brackets, or sooner once one is no wider than 20 µs.
	for (int i = 0; i < 4 && best_span > 20000; i++) {
		timespec m1{}, r{}, m2{};
		clock_gettime(CLOCK_MONOTONIC, &m1);
		clock_gettime(CLOCK_REALTIME, &r);
		clock_gettime(CLOCK_MONOTONIC, &m2);
		int64_t span = ns_of(m2) - ns_of(m1);
		if (span < best_span) {
			best_span = span;
			// The realtime reading is paired with the bracket's midpoint. For example, with m1 =
			// 1000, m2 = 1600 and r = 5,000,000, the offset is 5,000,000 - 1300 = 4,998,700 ns.
			best = ns_of(r) - (ns_of(m1) + span / 2);
		}
	}
	return best;
}

bool netio_serve_wait(int lfd, const std::vector<std::unique_ptr<netio_peer>> &peers, int64_t next_us)
{
	std::vector<pollfd> pfds;
	pfds.push_back(pollfd{lfd, POLLIN, 0});
	for (auto &c : peers)
		pfds.push_back(pollfd{c->fd.get(), static_cast<short>(POLLIN | (c->pend.empty() ? 0 : POLLOUT)), 0});
	int64_t wait = next_us - qor_mono_us();
	// If next_us is 50 ms away, the wait is 20 ms. If it has already passed, the wait is 0.
	wait = wait < 0 ? 0 : (wait > 20000 ? 20000 : wait);
	timespec ts = netio_timespec(wait);
	// On a timeout or an error, including EINTR, no peer is serviced and no accept is signalled.
	if (::ppoll(pfds.data(), pfds.size(), &ts, nullptr) <= 0)
		return false;
	for (size_t i = 1; i < pfds.size(); i++) {
		netio_peer *c = peers[i - 1].get();
		short re = pfds[i].revents;
		// A hang-up or error is handled through netio_drain, which returns -1 once it reads end of
		// stream.
		if ((re & (POLLIN | POLLHUP | POLLERR)) && netio_drain(c->fd.get()) < 0)
			c->fd.reset();
		// The validity check skips a peer whose descriptor was closed on the line above.
		if ((re & POLLOUT) && c->fd.valid() && netio_flush(c) < 0)
			c->fd.reset();
	}
	return pfds[0].revents & POLLIN;
}
