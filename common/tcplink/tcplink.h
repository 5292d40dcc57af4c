// TCP link: a client connection that never blocks its caller's loop, kept up by a small
// state machine (connect time-out, idle time-out, reconnect interval).
//
// Lifecycle: tcplink_init sets the timers, tcplink_open makes the first connect attempt,
// then the owner calls tcplink_step once per loop cycle and reads the socket while the
// step reports LINK_CONNECTED. A receive that sees the peer gone or a hard error sets
// `state` to LINK_CLOSED; the next step closes the socket. Received data must refresh
// `last` (monotonic seconds), or the idle time-out drops the connection. tcplink_close
// ends it. One thread uses a link.
//
// Owners that keep per-connection state (a partly parsed message, a "sent the greeting"
// flag) build their context on the record (derive from it or embed it) and learn from the
// step's `closed` result when a connection is gone, so that a new connection never
// continues the old one's bytes.
#pragma once

#include <string>

enum {
	LINK_CLOSED = 0,     // the socket is to be closed by the next step
	LINK_WAIT = 1,       // no socket; waiting for the reconnect interval
	LINK_CONNECTING = 2, // non-blocking connect in progress
	LINK_CONNECTED = 3,  // connected; the owner receives
};

struct tcplink {
	int fd;      // -1 when there is no socket
	int state;   // LINK_*
	double last; // monotonic s of the last connect attempt, state change or data
	char host[64];
	char port[32];
	float connect_timeout;    // s; a connect in progress is dropped after it; 0 never
	float idle_timeout;       // s; a connection without data is dropped after it; 0 never
	float reconnect_interval; // s; 0 reconnects at once, negative never
};

// Called on every new socket before its connect, to set the socket options the owner
// needs. Returns 0, or -1 (with errno set) to give up that address and try the next one;
// the hook prints its own message if it wants one.
using tcplink_setup_fn = int (*)(int fd);

enum : unsigned {
	// Connect failures print "getaddrinfo failed, <resolver text>" or the system error
	// of each refused address (prefix "connect"). Without it a connect is silent.
	TCPLINK_VERBOSE = 1u << 0,
	// A failed reconnect is tried again at the next step instead of one interval later.
	TCPLINK_RETRY_EVERY_STEP = 1u << 1,
};

// How the links of one owner connect; constant for the owner, passed to every call.
struct tcplink_opts {
	unsigned flags;         // TCPLINK_*
	tcplink_setup_fn setup; // null: no socket options
};

// No socket, LINK_CLOSED, empty host and port, `last` 0 and the three times given.
void tcplink_init(tcplink *t, float connect_timeout, float idle_timeout,
		  float reconnect_interval);

// Starts one non-blocking, close-on-exec TCP connect to the first address of
// `host`:`port` (resolved for any family) that takes one. Returns the socket, connected
// or in progress, or -1; `o` may be null. On failure *why (when not null) gets the
// resolver's text or the system error text of the last address tried.
int tcplink_connect(const char *host, const char *port, const tcplink_opts *o,
		    std::string *why = nullptr);

// The first connect of a link set up by tcplink_init: stores `host` and `port` (decimal)
// for reconnection and connects. Returns 0 with the link LINK_CONNECTING and `last` at
// tcplink_now() after the connect started, or -1 with the link unchanged and the reason
// in *why. A host longer than 63 bytes is refused without connecting: reconnecting to
// a cut name could reach another machine. A link that still has a socket is refused too.
int tcplink_open(tcplink *t, const char *host, int port, const tcplink_opts *o,
		 std::string *why = nullptr);

// Advances the state machine by at most one step at monotonic time `now` (s); only the
// connect and the zero-time-out connect check touch the system. Returns the state after
// the step, or -1 when there is nothing to drive (no socket and not LINK_WAIT), when a
// reconnect fails (the link stays LINK_WAIT), when the connect check itself fails (the
// link is unchanged) and when a link with a negative reconnect interval is closed (it
// stays LINK_CLOSED without a socket, down for good). *closed (when not null) tells
// whether this step closed the socket.
int tcplink_step(tcplink *t, double now, const tcplink_opts *o, bool *closed = nullptr);

// Closes the socket if there is one and returns the link to the state of tcplink_init
// (the times are kept). Null is accepted; calling it twice is harmless. Returns 0.
int tcplink_close(tcplink *t);

// The monotonic clock in seconds (whole microseconds), the time base of `last`.
double tcplink_now(void);
