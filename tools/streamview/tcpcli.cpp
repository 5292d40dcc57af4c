// streamview's TCP client and its reconnect state machine.
#include "tcpcli.h"

#include "base/clock.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Tries each resolved address in turn and keeps the first socket whose connect succeeds at once or
// is in progress; step_connecting learns how it ended.
int connect_to(const char *host, const char *port, std::string *why)
{
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	addrinfo *res = nullptr;
	int rc = getaddrinfo(host, port, &hints, &res);
	if (rc != 0) {
		if (why)
			*why = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
		return -1;
	}
	int fd = -1;
	int err = EADDRNOTAVAIL;
	for (addrinfo *ai = res; ai; ai = ai->ai_next) {
		fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
		if (fd < 0) {
			err = errno;
			continue;
		}
		int fl = fcntl(fd, F_GETFL);
		if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
			err = errno;
			close(fd);
			fd = -1;
			// A failed fcntl ends the search rather than trying the next address.
			break;
		}
		// EINPROGRESS is the usual answer of a non-blocking connect.
		if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS)
			break;
		err = errno;
		close(fd);
		fd = -1;
	}
	freeaddrinfo(res);
	if (fd < 0 && why)
		*why = strerror(err);
	return fd;
}

double local_monotonic_clock(void)
{
	return qor_mono_sec();
}

void tcpcli_init(tcpcli *c)
{
	c->sock = -1;
	c->state = LINK_CLOSED;
	c->last = 0;
	c->host[0] = '\0';
	c->port[0] = '\0';
	c->connect_timeout = 2.0f;
	c->idle_timeout = 5.0f;
	c->reconnect_interval = 0.5f;
}

int tcpcli_open(tcpcli *c, const char *host, int port, double now, std::string *why)
{
	if (strlen(host) >= sizeof c->host) {
		*why = strerror(ENAMETOOLONG);
		return -1;
	}
	// The length was checked above, so the host is never cut short here.
	snprintf(c->host, sizeof c->host, "%s", host);
	snprintf(c->port, sizeof c->port, "%d", port);
	int fd = connect_to(c->host, c->port, why);
	if (fd < 0)
		return -1;
	c->sock = fd;
	c->state = LINK_CONNECTING;
	c->last = now;
	return 0;
}

static int closing(tcpcli *c, double now)
{
	close(c->sock);
	c->sock = -1;
	// A negative interval means no reconnect: the socket is closed and the state left as it is.
	if (c->reconnect_interval < 0) {
		// Down for good; the state stays as it was closed.
		return c->state;
	}
	c->last = now;
	c->state = LINK_WAIT;
	return c->state;
}

static int step_connecting(tcpcli *c, double now)
{
	// poll rather than select: a descriptor number past FD_SETSIZE must not
	// overrun an fd_set.
	struct pollfd p = {c->sock, POLLOUT, 0};
	int r = poll(&p, 1, 0);
	// Not writable yet: with last 10.0 and a 2.0 s limit, the attempt is dropped once now reaches
	// 12.0.
	if (r == 0) {
		if (c->connect_timeout > 0 && now - c->last >= c->connect_timeout)
			c->state = LINK_CLOSED;
	} else if (r < 0) {
		c->state = LINK_CLOSED;
	} else {
		int err = 0;
		socklen_t len = sizeof err;
		// Writable alone does not mean connected; SO_ERROR holds the outcome of the connect.
		if (getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
			c->state = LINK_CLOSED;
		} else {
			c->last = now;
			c->state = LINK_CONNECTED;
		}
	}
	if (c->state == LINK_CLOSED)
		return closing(c, now);
	return c->state;
}

int tcpcli_step(tcpcli *c, double now)
{
	// Without a socket only LINK_WAIT has work, so a client never opened or already closed stays
	// as it is.
	if (c->sock < 0 && c->state != LINK_WAIT)
		return c->state;
	switch (c->state) {
	case LINK_WAIT: {
		// With interval 0.5 and last 3.0 the next attempt comes at now 3.5 or later; interval 0
		// retries at once.
		if (c->reconnect_interval < 0 || (c->reconnect_interval > 0 && now - c->last < c->reconnect_interval))
			return LINK_WAIT;
		// A failed attempt leaves `last` alone: the next cycle tries again.
		int fd = connect_to(c->host, c->port);
		if (fd < 0)
			return LINK_WAIT;
		c->sock = fd;
		c->last = now;
		c->state = LINK_CONNECTING;
		return LINK_CONNECTING;
	}
	case LINK_CONNECTING: return step_connecting(c, now);
	case LINK_CONNECTED:
		// The idle limit counts from `last`: last 20.0 and a 5.0 s limit close the link at now
		// 25.0.
		if (c->idle_timeout > 0 && now - c->last >= c->idle_timeout) {
			c->state = LINK_CLOSED;
			return closing(c, now);
		}
		return LINK_CONNECTED;
	// LINK_CLOSED with a socket still open, as tcpcli_lost leaves it, is closed here.
	default: return closing(c, now);
	}
}

void tcpcli_lost(tcpcli *c)
{
	// The socket stays open until the next tcpcli_step.
	c->state = LINK_CLOSED;
}

int tcpcli_close(tcpcli *c)
{
	// Without a socket nothing is reset, so a client in LINK_WAIT keeps its host, port and state.
	if (c->sock != -1) {
		close(c->sock);
		c->host[0] = '\0';
		c->port[0] = '\0';
		c->sock = -1;
		c->state = LINK_CLOSED;
		c->last = 0;
	}
	return 0;
}
