// Socket helpers of the simulator's feeds: listening sockets and peers with a
// bounded queue of unsent bytes.
//
// A record is handed to the kernel with one send; only what the kernel does
// not take is queued, so a peer that keeps up sees one write per record, and
// one that lags sees records joined but never cut apart or mixed.
#pragma once

#include "base/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// Listens on a Unix stream socket at `path` (an old socket file is replaced).
// Returns 0 or a negative errno.
int netio_listen_unix(const std::string &path, unique_fd *out);
// Listens on 127.0.0.1:`port` (0: any free port); *bound receives the port.
int netio_listen_tcp_local(int port, unique_fd *out, int *bound);
// Accepts one connection, non-blocking and close-on-exec. 0, -EAGAIN or -errno.
int netio_accept(int lfd, unique_fd *out);

struct netio_peer {
	unique_fd fd;
	std::vector<uint8_t> pend;
	size_t limit = 1u << 20; // queued bytes beyond which records are dropped
};

enum netio_send_result {
	NETIO_SENT = 0,    // handed to the kernel or queued
	NETIO_DROPPED = 1, // queue full: this record was not sent at all
	NETIO_LOST = -1,   // the peer is gone
};

netio_send_result netio_send(netio_peer *p, const void *data, size_t n);
// Sends what is queued, as far as the kernel takes it. 0, or -1 when the peer is gone.
int netio_flush(netio_peer *p);
// Reads and discards what the peer sent. 0, or -1 at end of stream or error.
int netio_drain(int fd);
// One wait of a feed server: until monotonic `next_us` (at most 20 ms), on the
// listening socket and the peers. What peers send is discarded, their queues are
// flushed, and a peer that is gone has its descriptor closed (the caller forgets it).
// Returns true when a connection waits to be accepted.
bool netio_serve_wait(int lfd, const std::vector<std::unique_ptr<netio_peer>> &peers, int64_t next_us);
// A duration or an instant in microseconds as a timespec.
inline timespec netio_timespec(int64_t us)
{
	return timespec{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
}
// CLOCK_REALTIME minus CLOCK_MONOTONIC, nanoseconds, read now.
int64_t netio_real_minus_mono_ns(void);
