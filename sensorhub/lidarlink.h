// Lidar link: the TCP link to the lidar with its reconnect state machine (tcplink), the
// stream-on command after every connect and timestamped receives feeding the frame parser.
//
// Lifecycle: lidarlink_create starts the first connect; from then on only lidarlink_poll
// moves the link (connect check, stream-on once per connection, receive, parse, time-outs,
// reconnection); lidarlink_destroy closes and frees. One thread uses a link.
#pragma once

#include "base/queue.h"
#include "lidarframe.h"
#include "tcplink/tcplink.h"

#include <cstdint>
#include <poll.h>

// The TCP link (fd, state, last, host, port and the three times, LINK_* states) with the
// lidar's own parts after it.
struct lidarlink : tcplink {
	int streaming;            // the link was connected at the previous poll
	float angle_offset;       // degrees added to every segment's start angle
	lidarframe_parser parser; // bytes of the current connection not parsed yet
};

// Allocates a link for `host`:`port` and starts connecting without blocking. Returns null
// after printing why ("malloc failed" or "count not open tcp '<host>:<port>'").
lidarlink *lidarlink_create(const char *host, int port);
// Closes the socket and frees the link; null is accepted. Returns 0.
int lidarlink_destroy(lidarlink *l);

// Starts one non-blocking TCP connect to the first address of `host`:`port` that takes
// one, with receive timestamps and TCP_NODELAY set; failures are printed. Returns the
// socket or -1.
int connect_to(const char *host, const char *port);

// Advances the link state machine by at most one step at monotonic time `now` (s), as
// tcplink_step does with the lidar's connect options, and forgets the parser's kept bytes
// whenever the step closes the socket. Returns the state after the step, or -1 (no socket
// and none due, or a failed connect or connect check). Never blocks.
int lidarlink_step(lidarlink *l, double now);
// lidarlink_step at the current monotonic time.
int link_tcp_poll(lidarlink *l);

// Drives the link, sends the stream-on command once per connection, waits at most 1 ms
// for data and parses what arrives. Appends the new segments to `q` (owned by the caller
// from then on) and returns their number; failures end the call with the count so far.
int lidarlink_poll(lidarlink *l, local_queue *q);
// lidarlink_poll for a caller that sleeps on the link itself (lidarlink_wait_fd,
// lidarlink_wait_us): the receive does not wait, and nothing to read is no error.
int lidarlink_poll_nowait(lidarlink *l, local_queue *q);

// What a caller that sleeps until the link has something to do waits for: the socket
// with these poll events (fd -1 or no events: nothing), ...
pollfd lidarlink_wait_fd(const lidarlink *l);
// ...and at most this long from monotonic time `now` (s), in µs: until the next time-out
// or reconnect is due, 0 when the next lidarlink_poll_nowait has work at once (a socket
// to close, the stream-on command to send, a loss to report), -1 when only the socket
// can move the link (no time-out set, or a link down for good).
int64_t lidarlink_wait_us(const lidarlink *l, double now);
// Bytes received by the system and not yet read from the link (0 when not connected).
size_t lidarlink_pending(const lidarlink *l);
