// Transport of the sensor control requests: nng REQ (ctrlweb) and REP (sensorhub) sockets.
//
// Every function returns 0 or an nng error code (nng_strerror gives its text).
// The sockets are used by one thread each; nng runs its own threads behind them.
#pragma once

#include <nng/nng.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "msgq/sensor_msg.h"

#define SENSOR_CTL_URL "ipc:///tmp/qor.sensor.ctl.rep"

// Timings of the request side, milliseconds.
constexpr int MSGQ_RECONNECT_MS = 1000;
constexpr int MSGQ_SEND_TIMEOUT_MS = 100;
constexpr int MSGQ_RECV_TIMEOUT_MS = 200;

// A move-only owner of an nng socket: closes it on destruction.
class msgq_sock {
public:
	msgq_sock() = default;
	explicit msgq_sock(nng_socket s) : s_(s) {}
	~msgq_sock() { reset(); }

	msgq_sock(const msgq_sock &) = delete;
	msgq_sock &operator=(const msgq_sock &) = delete;
	msgq_sock(msgq_sock &&other) noexcept : s_(other.release()) {}
	msgq_sock &operator=(msgq_sock &&other) noexcept
	{
		if (this != &other)
			reset(other.release());
		return *this;
	}

	nng_socket get() const { return s_; }
	bool valid() const { return nng_socket_id(s_) > 0; }
	nng_socket release() { return std::exchange(s_, nng_socket NNG_SOCKET_INITIALIZER); }
	void reset(nng_socket s = NNG_SOCKET_INITIALIZER)
	{
		if (valid())
			(void)nng_close(s_);
		s_ = s;
	}

private:
	nng_socket s_ = NNG_SOCKET_INITIALIZER;
};

// Opens a REP socket listening on url into *out. On failure prints
// "msgq_open_reply '%s' error, %s\n" on standard error and leaves *out empty.
int msgq_open_reply(msgq_sock *out, const char *url = SENSOR_CTL_URL);

// Opens a REQ socket dialled to url without blocking (nng keeps reconnecting
// in the background, so a server that is not yet there is no error) into *out.
// On failure prints "msgq_open_request on '%s' error, %s\n" on standard error.
int msgq_open_request(msgq_sock *out, const char *url = SENSOR_CTL_URL);

// Closes the socket; NNG_EINVAL when there is none (also on a second call).
int msgq_close(msgq_sock *s);

// Server side: takes one waiting message without blocking. On 0, *len is the
// message's real length and its first min(*len, cap) bytes are in buf, so a
// message of the wrong size is seen as such. NNG_EAGAIN when nothing waits.
int msgq_recv_nowait(const msgq_sock &s, uint8_t *buf, size_t cap, size_t *len);

// Blocking send of one message (bounded by the socket's send timeout).
int msgq_send(const msgq_sock &s, const void *buf, size_t len);

// Client side: one request and its reply. *rep is written only on success;
// a reply that is not exactly SENSOR_REPLY_SIZE bytes fails with NNG_EPROTO.
int msgq_exchange(const msgq_sock &s, const sensor_request &req, sensor_reply *rep);
