// TCP client of streamview: a non-blocking connection to one stream port,
// kept up by a reconnect state machine that never blocks the receive loop.
//
// Lifecycle: tcpcli_init, tcpcli_open (the first, synchronous connect
// attempt), then tcpcli_step once per loop cycle; tcpcli_close at the end.
#pragma once

#include <cstddef>
#include <string>

enum {
	LINK_CLOSED = 0,     // the socket is to be closed by the next step
	LINK_WAIT = 1,       // no socket; waiting for the reconnect interval
	LINK_CONNECTING = 2, // non-blocking connect in progress
	LINK_CONNECTED = 3,  // connected; data is received
};

struct tcpcli {
	int sock;    // -1 when none
	int state;   // LINK_*
	double last; // monotonic s of the last connect, state change or received data
	char host[64];
	char port[32];
	float connect_timeout;    // s: limit for a connect in progress
	float idle_timeout;       // s: limit for a connection without data
	float reconnect_interval; // s: pause before a new connect; 0 at once, negative never
};

// Starts one non-blocking, close-on-exec TCP connect to the first address of
// host:port that takes it. Returns the socket (connected or in progress), or
// -1 with the reason in *why when not null.
int connect_to(const char *host, const char *port, std::string *why = nullptr);

// The monotonic clock in seconds.
double local_monotonic_clock(void);

// No socket, state LINK_CLOSED, empty texts and the default times.
void tcpcli_init(tcpcli *c);
// The first connect to host:port at time `now`: on success the client is
// LINK_CONNECTING and 0 is returned; otherwise -1 with the reason in *why.
// A host that does not fit `host` is refused: reconnecting to a cut name
// would reach some other machine.
int tcpcli_open(tcpcli *c, const char *host, int port, double now, std::string *why);
// Advances the state machine at monotonic time `now` (s). Returns the state
// after the step; LINK_CONNECTED means the socket may be read now.
int tcpcli_step(tcpcli *c, double now);
// Marks the connection lost (end of stream or a receive error); the next
// step closes it.
void tcpcli_lost(tcpcli *c);
// Closes the socket if there is one and resets the context. Returns 0.
int tcpcli_close(tcpcli *c);
