// Lidar link.
#include "lidarlink.h"

#include "base/clock.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The option and control message number of the timestamp layout with `long` fields,
// also when the build uses 64-bit time (which would otherwise select another number).
constexpr int SO_TIMESTAMPING_LONG = 37;
constexpr int SO_TIMESTAMPING_64 = 65;
constexpr int TIMESTAMPING_FLAGS = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
static_assert(TIMESTAMPING_FLAGS == 24);

constexpr size_t RECV_MAX = 8192;
constexpr size_t CMSG_MAX = 1024;
constexpr int DATA_WAIT_MS = 1;

int64_t read_signed(const unsigned char *p, size_t width)
{
	if (width == 4) {
		int32_t v;
		std::memcpy(&v, p, sizeof(v));
		return v;
	}
	int64_t v;
	std::memcpy(&v, p, sizeof(v));
	return v;
}

// The software receive timestamp of a received message, realtime µs. The first of the
// three stamps is the software one; its width follows from the message type.
bool rx_timestamp(msghdr *msg, uint64_t *ts_us)
{
	for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
		if (c->cmsg_level != SOL_SOCKET)
			continue;
		size_t width;
		if (c->cmsg_type == SO_TIMESTAMPING_LONG)
			width = sizeof(long);
		else if (c->cmsg_type == SO_TIMESTAMPING_64)
			width = 8;
		else
			continue;
		if (c->cmsg_len < CMSG_LEN(2 * width))
			continue;
		const unsigned char *d = CMSG_DATA(c);
		int64_t sec = read_signed(d, width);
		int64_t nsec = read_signed(d + width, width);
		*ts_us = static_cast<uint64_t>(sec * 1000000 + nsec / 1000);
		return true;
	}
	return false;
}

// The lidar's socket options, set on every socket before its connect: software receive
// timestamps, which date the segments, and TCP_NODELAY.
int lidar_socket_setup(int fd)
{
	int ts = TIMESTAMPING_FLAGS;
	if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING_LONG, &ts, sizeof(ts)) < 0) {
		int err = errno;
		std::perror("setsockopt SO_TIMESTAMPING");
		errno = err;
		return -1;
	}
	int one = 1;
	if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
		int err = errno;
		std::perror("setsockopt TCP_NODELAY");
		errno = err;
		return -1;
	}
	return 0;
}

// The lidar link prints every connect failure and, after one, waits a whole reconnect
// interval before the next attempt.
constexpr tcplink_opts LIDAR_CONNECT = {TCPLINK_VERBOSE, lidar_socket_setup};

// Sends the stream-on command on a link found connected; prints the outcome.
void stream_on(lidarlink *l)
{
	int rv = link_tcp_poll(l);
	if (rv != -1) {
		rv = 0;
		if (l->state == LINK_CONNECTED) {
			// A lidar that reset the connection must not raise SIGPIPE.
			ssize_t n = ::send(l->fd, LIDARFRAME_STREAM_ON, LIDARFRAME_STREAM_ON_LEN,
					   MSG_NOSIGNAL);
			if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || n == 0)
				l->state = LINK_CLOSED;
			rv = n > 0 ? static_cast<int>(n) : 0;
		}
	}
	std::printf("lidar connected, send cmd to stream on rv=%d\n", rv);
}

} // namespace

int connect_to(const char *host, const char *port)
{
	return tcplink_connect(host, port, &LIDAR_CONNECT);
}

lidarlink *lidarlink_create(const char *host, int port)
{
	auto *l = new (std::nothrow) lidarlink();
	if (!l) {
		std::fprintf(stderr, "malloc failed\n");
		return nullptr;
	}
	tcplink_init(l, 2.0f, 2.0f, 0.5f);
	l->streaming = 0;
	l->angle_offset = -45.0f;
	lidarframe_init(&l->parser);
	if (tcplink_open(l, host, port, &LIDAR_CONNECT) < 0) {
		std::fprintf(stderr, "count not open tcp '%s:%d'\n", host, port);
		delete l;
		return nullptr;
	}
	return l;
}

int lidarlink_destroy(lidarlink *l)
{
	if (!l)
		return 0;
	tcplink_close(l);
	delete l;
	return 0;
}

int lidarlink_step(lidarlink *l, double now)
{
	bool closed = false;
	int rv = tcplink_step(l, now, &LIDAR_CONNECT, &closed);
	// A new connection must not continue the old one's bytes.
	if (closed)
		lidarframe_reset(&l->parser);
	return rv;
}

int link_tcp_poll(lidarlink *l)
{
	return lidarlink_step(l, tcplink_now());
}

namespace {

// The poll cycle; `wait_ms` < 0: the caller has waited, receive without waiting.
int poll_link(lidarlink *l, local_queue *q, int wait_ms)
{
	int entry = l->state;
	if (entry != LINK_CONNECTED && l->streaming)
		std::printf("lidar disconnected\n");
	if (entry == LINK_CONNECTED && !l->streaming)
		stream_on(l);
	l->streaming = entry == LINK_CONNECTED;

	if (link_tcp_poll(l) != LINK_CONNECTED)
		return 0;

	if (wait_ms >= 0) {
		pollfd pfd = {l->fd, POLLIN, 0};
		int r = ::poll(&pfd, 1, wait_ms);
		if (r < 0) {
			// A signal cutting the wait short is not a fault of the link.
			if (errno != EINTR)
				std::perror("select");
			return 0;
		}
		if (r == 0)
			return 0;
	}

	uint8_t data[RECV_MAX];
	alignas(cmsghdr) unsigned char ctrl[CMSG_MAX];
	iovec iov = {data, sizeof(data)};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctrl;
	msg.msg_controllen = sizeof(ctrl);
	ssize_t n = ::recvmsg(l->fd, &msg, 0);
	if (n < 0) {
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
			l->state = LINK_CLOSED;
		return 0;
	}
	if (n == 0) {
		l->state = LINK_CLOSED;
		return 0;
	}
	uint64_t ts_us;
	// Without the kernel's stamp the receive time is the closest substitute.
	if (!rx_timestamp(&msg, &ts_us))
		ts_us = static_cast<uint64_t>(qor_real_us());
	l->last = tcplink_now();
	return lidarframe_feed(&l->parser, data, static_cast<size_t>(n), ts_us, l->angle_offset, q);
}

// µs from `now` until `last` + `limit` (s), rounded up and one more, so that a sleep of
// that long never ends just short of the time-out it waits for.
int64_t until_us(double last, float limit, double now)
{
	double left = last + static_cast<double>(limit) - now;
	if (left <= 0)
		return 0;
	return static_cast<int64_t>(std::ceil(left * 1e6)) + 1;
}

} // namespace

int lidarlink_poll(lidarlink *l, local_queue *q)
{
	return poll_link(l, q, DATA_WAIT_MS);
}

int lidarlink_poll_nowait(lidarlink *l, local_queue *q)
{
	return poll_link(l, q, -1);
}

pollfd lidarlink_wait_fd(const lidarlink *l)
{
	short ev = 0;
	if (l->state == LINK_CONNECTING)
		ev = POLLOUT;
	else if (l->state == LINK_CONNECTED)
		ev = POLLIN;
	return pollfd{ev ? l->fd : -1, ev, 0};
}

size_t lidarlink_pending(const lidarlink *l)
{
	int n = 0;
	if (l->state != LINK_CONNECTED || l->fd < 0 || ::ioctl(l->fd, FIONREAD, &n) != 0 || n < 0)
		return 0;
	return static_cast<size_t>(n);
}

int64_t lidarlink_wait_us(const lidarlink *l, double now)
{
	// The next poll has a loss to report or a stream to switch on.
	if ((l->state != LINK_CONNECTED) == (l->streaming != 0))
		return 0;
	switch (l->state) {
	case LINK_CONNECTING:
		return l->connect_timeout > 0 ? until_us(l->last, l->connect_timeout, now) : -1;
	case LINK_CONNECTED:
		return l->idle_timeout > 0 ? until_us(l->last, l->idle_timeout, now) : -1;
	case LINK_WAIT:
		if (l->reconnect_interval < 0)
			return -1;
		return until_us(l->last, l->reconnect_interval, now);
	case LINK_CLOSED:
		// Down for good once closed with a negative interval: nothing will move it.
		return l->fd < 0 ? -1 : 0;
	default:
		return -1;
	}
}
