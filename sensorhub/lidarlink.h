// Lidar link: the non-blocking TCP connection to the lidar, its reconnect state machine,
// the stream-on command and timestamped receives feeding the frame parser.
//
// Lifecycle: lidarlink_create starts the first connect; from then on only lidarlink_poll
// moves the link (connect check, stream-on once per connection, receive, parse, time-outs,
// reconnection); lidarlink_destroy closes and frees. One thread uses a link.
#pragma once

#include "base/queue.h"
#include "lidarframe.h"

enum {
	LINK_CLOSED = 0,     // the socket is to be closed by the next step
	LINK_WAIT = 1,       // no socket; waiting for the reconnect interval
	LINK_CONNECTING = 2, // non-blocking connect in progress
	LINK_CONNECTED = 3,
};

struct lidarlink {
	int fd;      // -1 when there is no socket
	int state;   // LINK_*
	double last; // monotonic s of the last connect attempt, state change or data
	char host[64];
	char port[32];
	float connect_timeout;    // s; a connect in progress is dropped after it
	float idle_timeout;       // s; a connection without data is dropped after it
	float reconnect_interval; // s; 0 reconnects at once, negative never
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
// one, with receive timestamps and TCP_NODELAY set. Returns the socket or -1.
int connect_to(const char *host, const char *port);

// Advances the link state machine by at most one step at monotonic time `now` (s).
// Returns the state after the step, or -1 (no socket and none due, or a failed
// connect or connect check). Never blocks.
int lidarlink_step(lidarlink *l, double now);
// lidarlink_step at the current monotonic time.
int link_tcp_poll(lidarlink *l);

// Drives the link, sends the stream-on command once per connection, waits at most 1 ms
// for data and parses what arrives. Appends the new segments to `q` (owned by the caller
// from then on) and returns their number; failures end the call with the count so far.
int lidarlink_poll(lidarlink *l, local_queue *q);
