// Stream server: one TCP port that sends one kind of packet to up to three clients.
//
// Lifecycle: tcpsvr_prepare, tcpsvr_open (start-up); then the output thread that owns
// the server either polls it (tcpsvr_poll_fds, tcpsvr_serve) and sends with tcpsvr_send,
// or tries it with tcpsvr_read and tcpsvr_write/tcpsvr_writev; tcpsvr_close at shutdown
// (safe to call twice). Clients never send anything meaningful: what they send is read
// only to notice that they went away. A client that cannot take a whole packet within
// the send time-out is closed, so that no client ever receives a cut packet.
#pragma once

#include "base/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/uio.h>

constexpr int TCPSVR_MAX_CLIENTS = 3;
// Larger send buffers are not granted.
constexpr int TCPSVR_SNDBUF_MAX = 2097152;
constexpr int TCPSVR_SNDTIMEO_MS = 1200;

struct stream_server {
	unique_fd lfd;                     // listening socket, -1 when not open
	unique_fd cfd[TCPSVR_MAX_CLIENTS]; // client sockets, -1 = free slot
	int reserved[2];
	int sndbuf;     // applied to each client; 0 leaves the system default
	int sndtimeo_ms;
	int port;
	int sndbuf_req;
};

// Sets the record up for `port` without opening anything.
void tcpsvr_prepare(stream_server *s, int port, int sndbuf_req);
// Listens on `host`:port (non-blocking, close-on-exec, address reuse, backlog 2) and
// prints "Output setup tcpsver on ':<port>' OK" or "... error, <reason>" on standard
// output. Does nothing for a server already open. Returns 0 or -1.
int tcpsvr_open(stream_server *s, const char *host);
// Accepts at most one pending connection into a free slot (a fourth client is closed at
// once). Returns 0, or -1 when accept failed for another reason than no connection.
int tcpsvr_wait(stream_server *s);
// One non-blocking receive: the count, 0 when nothing is there (or fd is -1), -1 at end
// of stream or on error.
int socket_recv(int fd, void *buf, size_t n);
// Accepts a pending client, then reads and discards what each client sent; a client
// that went away is closed. Returns 0, or -1 when accept failed (clients still read).
int tcpsvr_read(stream_server *s);
// Sends the pieces as one packet to every client in slot order; a client that takes
// less than all of it (send time-out or broken connection) is closed. A pending client
// is accepted first, so that a new client starts at a packet boundary. Returns the
// number of bytes of the packet.
size_t tcpsvr_writev(stream_server *s, const struct iovec *iov, int iovcnt);
size_t tcpsvr_write(stream_server *s, const void *data, size_t n);
// tcpsvr_writev without the accept, for an owner that accepts when tcpsvr_serve says.
size_t tcpsvr_send(stream_server *s, const struct iovec *iov, int iovcnt);

// Entries of a server in a poll set: the listening socket, then the client slots (-1
// entries are ignored by poll).
constexpr int TCPSVR_NPOLL = 1 + TCPSVR_MAX_CLIENTS;
void tcpsvr_poll_fds(const stream_server *s, pollfd out[TCPSVR_NPOLL]);
// After the poll: accepts the pending client when the listening socket is ready, and
// reads (and discards) what ready clients sent, closing those that went away. Entries
// without events cost no system call. Returns 0, or -1 when accept failed.
int tcpsvr_serve(stream_server *s, const pollfd fds[TCPSVR_NPOLL]);
// Number of clients connected.
int tcpsvr_nclients(const stream_server *s);
// Closes the listening socket and every client. Returns 0.
int tcpsvr_close(stream_server *s);
