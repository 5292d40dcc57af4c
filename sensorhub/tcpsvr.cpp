// Stream server: listening socket, client slots, packet sends.
#include "tcpsvr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int TCPSVR_BACKLOG = 2;
constexpr size_t TCPSVR_SCRATCH = 256;

void close_slot(stream_server *s, int i)
{
	s->cfd[i].reset();
}

// Opens the listening socket; returns it, or -errno. *why names a resolver failure.
int listen_on(const char *host, int port, const char **why)
{
	char service[16];
	std::snprintf(service, sizeof service, "%d", port);
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_PASSIVE;
	addrinfo *res = nullptr;
	int rc = ::getaddrinfo(host, service, &hints, &res);
	if (rc != 0) {
		if (rc == EAI_SYSTEM)
			return -errno;
		*why = ::gai_strerror(rc);
		return -EINVAL;
	}
	int err = EADDRNOTAVAIL;
	int fd = -1;
	for (addrinfo *a = res; a; a = a->ai_next) {
		fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
		if (fd < 0) {
			err = errno;
			continue;
		}
		int one = 1;
		if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
		    ::bind(fd, a->ai_addr, a->ai_addrlen) == 0)
			break;
		err = errno;
		(void)::close(fd);
		fd = -1;
	}
	::freeaddrinfo(res);
	if (fd < 0)
		return -err;
	if (::listen(fd, TCPSVR_BACKLOG) < 0) {
		err = errno;
		(void)::close(fd);
		return -err;
	}
	return fd;
}

} // namespace

void tcpsvr_prepare(stream_server *s, int port, int sndbuf_req)
{
	s->lfd.reset();
	for (unique_fd &fd : s->cfd)
		fd.reset();
	s->reserved[0] = s->reserved[1] = 0;
	s->sndbuf = sndbuf_req > TCPSVR_SNDBUF_MAX ? TCPSVR_SNDBUF_MAX : sndbuf_req;
	s->sndtimeo_ms = TCPSVR_SNDTIMEO_MS;
	s->port = port;
	s->sndbuf_req = sndbuf_req;
}

int tcpsvr_open(stream_server *s, const char *host)
{
	if (s->lfd.valid())
		return 0;
	const char *why = nullptr;
	int fd = listen_on(host, s->port, &why);
	if (fd < 0) {
		std::printf("Output setup tcpsver on ':%d' error, %s\n", s->port, why ? why : std::strerror(-fd));
		return -1;
	}
	s->lfd.reset(fd);
	std::printf("Output setup tcpsver on ':%d' OK\n", s->port);
	return 0;
}

int tcpsvr_wait(stream_server *s)
{
	if (!s->lfd.valid())
		return 0;
	int fd = ::accept4(s->lfd.get(), nullptr, nullptr, SOCK_CLOEXEC);
	if (fd < 0) {
		// A connection reset before it was taken is as good as none.
		if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
			return 0;
		return -1;
	}
	int slot = -1;
	for (int i = 0; i < TCPSVR_MAX_CLIENTS; i++) {
		if (!s->cfd[i].valid()) {
			slot = i;
			break;
		}
	}
	if (slot < 0) {
		(void)::close(fd);
		return 0;
	}
	if (s->sndbuf > 0)
		(void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &s->sndbuf, sizeof s->sndbuf);
	if (s->sndtimeo_ms > 0) {
		timeval tv{};
		tv.tv_sec = s->sndtimeo_ms / 1000;
		tv.tv_usec = (s->sndtimeo_ms % 1000) * 1000;
		(void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
	}
	s->cfd[slot].reset(fd);
	return 0;
}

int socket_recv(int fd, void *buf, size_t n)
{
	if (fd < 0)
		return 0;
	ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
	if (r > 0)
		return static_cast<int>(r);
	if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
		return 0;
	return -1;
}

namespace {

// Reads and discards what client `i` sent; a client that went away is closed.
void read_client(stream_server *s, int i)
{
	char scratch[TCPSVR_SCRATCH];
	if (s->cfd[i].valid() && socket_recv(s->cfd[i].get(), scratch, sizeof scratch) < 0)
		close_slot(s, i);
}

} // namespace

int tcpsvr_read(stream_server *s)
{
	int rc = tcpsvr_wait(s);
	for (int i = 0; i < TCPSVR_MAX_CLIENTS; i++)
		read_client(s, i);
	return rc;
}

void tcpsvr_poll_fds(const stream_server *s, pollfd out[TCPSVR_NPOLL])
{
	out[0] = {s->lfd.get(), POLLIN, 0};
	for (int i = 0; i < TCPSVR_MAX_CLIENTS; i++)
		out[1 + i] = {s->cfd[i].get(), POLLIN, 0};
}

int tcpsvr_serve(stream_server *s, const pollfd fds[TCPSVR_NPOLL])
{
	// The clients first: a slot freed by a client that left is then free for the
	// pending one. An entry whose slot has changed since the poll is left for the next.
	for (int i = 0; i < TCPSVR_MAX_CLIENTS; i++)
		if (fds[1 + i].revents && fds[1 + i].fd == s->cfd[i].get())
			read_client(s, i);
	if (fds[0].revents && fds[0].fd == s->lfd.get())
		return tcpsvr_wait(s);
	return 0;
}

size_t tcpsvr_writev(stream_server *s, const struct iovec *iov, int iovcnt)
{
	// An accept failure (say, out of descriptors) must not cost the clients already
	// connected their packet.
	(void)tcpsvr_wait(s);
	return tcpsvr_send(s, iov, iovcnt);
}

size_t tcpsvr_send(stream_server *s, const struct iovec *iov, int iovcnt)
{
	size_t total = 0;
	for (int i = 0; i < iovcnt; i++)
		total += iov[i].iov_len;
	msghdr msg{};
	msg.msg_iov = const_cast<iovec *>(iov);
	msg.msg_iovlen = static_cast<size_t>(iovcnt);
	for (int i = 0; i < TCPSVR_MAX_CLIENTS; i++) {
		if (!s->cfd[i].valid())
			continue;
		ssize_t r = ::sendmsg(s->cfd[i].get(), &msg, MSG_NOSIGNAL);
		// The rest of a cut packet cannot follow later without the client misreading
		// what comes after it: a short send ends the client like a failed one.
		if (r < 0 || static_cast<size_t>(r) != total)
			close_slot(s, i);
	}
	return total;
}

size_t tcpsvr_write(stream_server *s, const void *data, size_t n)
{
	iovec iov = {const_cast<void *>(data), n};
	return tcpsvr_writev(s, &iov, 1);
}

int tcpsvr_nclients(const stream_server *s)
{
	int n = 0;
	for (const unique_fd &fd : s->cfd)
		n += fd.valid();
	return n;
}

int tcpsvr_close(stream_server *s)
{
	for (int i = 0; i < TCPSVR_MAX_CLIENTS; i++)
		close_slot(s, i);
	s->lfd.reset();
	return 0;
}
