// TCP link.
#include "tcplink/tcplink.h"

#include "base/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A null options pointer counts as no flags, so every caller can pass its `o` straight through.
unsigned flags_of(const tcplink_opts *o)
{
	return o ? o->flags : 0u;
}

// Closes only a real descriptor and always leaves `fd` at -1, so a second call does nothing; a
// failing close is ignored.
void drop_socket(tcplink *t)
{
	if (t->fd >= 0)
		(void)::close(t->fd);
	t->fd = -1;
}

// Every close path ends here after its caller has set LINK_CLOSED. *closed is set before the
// reconnect test, so a link that is down for good still reports the close. Otherwise the link
// moves to LINK_WAIT with `last` at `now`, so the reconnect interval counts from the close.
int closing(tcplink *t, double now, bool *closed)
{
	drop_socket(t);
	if (closed)
		*closed = true;
	// No reconnection: the state stays LINK_CLOSED and, without a socket, every later
	// step returns -1.
	if (t->reconnect_interval < 0)
		return -1;
	t->state = LINK_WAIT;
	t->last = now;
	return LINK_WAIT;
}

// A negative interval never reconnects, and 0 tries at every step. For example, with an interval
// of 2, `last` 10.0 and `now` 11.5, 1.5 < 2 keeps waiting; at 12.0 the connect is tried.
int step_wait(tcplink *t, double now, const tcplink_opts *o)
{
	if (t->reconnect_interval < 0)
		return LINK_WAIT;
	if (t->reconnect_interval > 0 && now - t->last < t->reconnect_interval)
		return LINK_WAIT;
	int fd = tcplink_connect(t->host, t->port, o);
	if (fd < 0) {
		// Without the flag a failed attempt restarts the interval from `now`. With it `last` keeps
		// its old value, so the next step tries again at once.
		if (!(flags_of(o) & TCPLINK_RETRY_EVERY_STEP))
			t->last = now;
		return -1;
	}
	t->fd = fd;
	t->last = now;
	t->state = LINK_CONNECTING;
	return LINK_CONNECTING;
}

int step_connecting(tcplink *t, double now, bool *closed)
{
	// poll rather than select: a descriptor number past FD_SETSIZE must not overrun
	// an fd_set.
	pollfd pfd = {t->fd, POLLOUT, 0};
	// A zero time-out makes the poll a check that never blocks; r == 0 means the connect is still
	// running.
	int r = ::poll(&pfd, 1, 0);
	if (r < 0)
		return -1;
	if (r == 0) {
		// `last` was set when the connect started. With a time-out of 3 and `last` 5.0, the
		// connect is dropped at the first step with `now` >= 8.0.
		if (t->connect_timeout > 0 && now - t->last >= t->connect_timeout) {
			t->state = LINK_CLOSED;
			return closing(t, now, closed);
		}
		return LINK_CONNECTING;
	}
	// Writable means the connect is over; SO_ERROR says how it ended.
	int err = 0;
	socklen_t len = sizeof(err);
	// A failing getsockopt is treated like a refused connect, and the socket is closed.
	if (::getsockopt(t->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
		// `last` is refreshed so that the idle time-out counts from the moment of connecting, not
		// from the attempt.
		t->last = now;
		t->state = LINK_CONNECTED;
		return LINK_CONNECTED;
	}
	t->state = LINK_CLOSED;
	return closing(t, now, closed);
}

} // namespace

void tcplink_init(tcplink *t, float connect_timeout, float idle_timeout,
		  float reconnect_interval)
{
	t->fd = -1;
	t->state = LINK_CLOSED;
	t->last = 0;
	t->host[0] = '\0';
	t->port[0] = '\0';
	t->connect_timeout = connect_timeout;
	t->idle_timeout = idle_timeout;
	t->reconnect_interval = reconnect_interval;
}

int tcplink_connect(const char *host, const char *port, const tcplink_opts *o, std::string *why)
{
	bool verbose = flags_of(o) & TCPLINK_VERBOSE;
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_protocol = IPPROTO_TCP;
	addrinfo *res = nullptr;
	int rc = ::getaddrinfo(host, port, &hints, &res);
	if (rc != 0) {
		// errno is saved at once because fprintf may change it. Only EAI_SYSTEM puts the reason in
		// errno; every other code has resolver text.
		int sys = errno;
		if (verbose)
			std::fprintf(stderr, "getaddrinfo failed, %s\n", ::gai_strerror(rc));
		if (why)
			*why = rc == EAI_SYSTEM ? std::strerror(sys) : ::gai_strerror(rc);
		return -1;
	}
	int fd = -1;
	// This value is reported only when the resolver returns an empty list, since every failing
	// address replaces it.
	int err = EADDRNOTAVAIL; // for a resolver answer without any address
	for (addrinfo *ai = res; ai; ai = ai->ai_next) {
		fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
			      ai->ai_protocol);
		if (fd < 0) {
			err = errno;
			continue;
		}
		// A refusing hook sets errno itself, and that value becomes the reported reason.
		if (o && o->setup && o->setup(fd) < 0) {
			err = errno;
			(void)::close(fd);
			fd = -1;
			continue;
		}
		// EINPROGRESS counts as success: the non-blocking connect goes on, and step_connecting
		// learns how it ended.
		if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS)
			break;
		err = errno;
		if (verbose)
			std::perror("connect");
		(void)::close(fd);
		fd = -1;
	}
	::freeaddrinfo(res);
	if (fd < 0 && why)
		*why = std::strerror(err);
	return fd;
}

int tcplink_open(tcplink *t, const char *host, int port, const tcplink_opts *o, std::string *why)
{
	if (t->fd >= 0) {
		if (why)
			*why = std::strerror(EISCONN);
		return -1;
	}
	// 63 bytes plus the NUL fill `host` exactly; both checks come before any connect, so a refusal
	// leaves the link unchanged.
	if (std::strlen(host) >= sizeof(t->host)) {
		if (why)
			*why = std::strerror(ENAMETOOLONG);
		return -1;
	}
	char port_text[sizeof(t->port)];
	// `port_text` has the size of `port`, so the memcpy below copies the whole text with its NUL.
	std::snprintf(port_text, sizeof(port_text), "%d", port);
	int fd = tcplink_connect(host, port_text, o, why);
	if (fd < 0)
		return -1;
	std::snprintf(t->host, sizeof(t->host), "%s", host);
	std::memcpy(t->port, port_text, sizeof(t->port));
	t->fd = fd;
	t->state = LINK_CONNECTING;
	// Read after the connect: a slow name lookup must not eat into the connect time-out.
	t->last = tcplink_now();
	return 0;
}

int tcplink_step(tcplink *t, double now, const tcplink_opts *o, bool *closed)
{
	if (closed)
		*closed = false;
	// Without a socket, only LINK_WAIT has anything to do; a link closed for good returns -1 here
	// at every step.
	if (t->fd < 0 && t->state != LINK_WAIT)
		return -1;
	switch (t->state) {
	case LINK_WAIT:
		return step_wait(t, now, o);
	case LINK_CONNECTING:
		return step_connecting(t, now, closed);
	case LINK_CONNECTED:
		// `last` must be refreshed by the owner's receives; otherwise this drops a live connection
		// once the idle time passes.
		if (t->idle_timeout > 0 && now - t->last >= t->idle_timeout) {
			t->state = LINK_CLOSED;
			return closing(t, now, closed);
		}
		return LINK_CONNECTED;
	// LINK_CLOSED is set by the owner's receive on hang-up or error, and the socket is closed
	// here.
	case LINK_CLOSED:
		return closing(t, now, closed);
	default:
		return t->state;
	}
}

int tcplink_close(tcplink *t)
{
	if (!t)
		return 0;
	drop_socket(t);
	t->state = LINK_CLOSED;
	t->last = 0;
	t->host[0] = '\0';
	t->port[0] = '\0';
	return 0;
}

double tcplink_now(void)
{
	// Microseconds to seconds, for example 2500000 becomes 2.5.
	return static_cast<double>(qor_mono_us()) * 1e-6;
}
