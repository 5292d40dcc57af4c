// Transport of the sensor control requests over nng REQ/REP.
#include "msgq/msgq.h"

#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include <cstdio>
#include <cstring>

// sensorhub answers from its main loop with a blocking send; a peer that stops
// reading must not be able to hold that loop, so the send is bounded too.
constexpr int MSGQ_REPLY_SEND_TIMEOUT_MS = 100;

int msgq_open_reply(msgq_sock *out, const char *url)
{
	nng_socket s;
	int rv = nng_rep0_open(&s);
	if (rv == 0) {
		msgq_sock owner(s);
		rv = nng_socket_set_ms(s, NNG_OPT_SENDTIMEO, MSGQ_REPLY_SEND_TIMEOUT_MS);
		if (rv == 0)
			rv = nng_listen(s, url, nullptr, 0);
		if (rv == 0) {
			*out = std::move(owner);
			return 0;
		}
	}
	fprintf(stderr, "msgq_open_reply '%s' error, %s\n", url, nng_strerror(rv));
	return rv;
}

int msgq_open_request(msgq_sock *out, const char *url)
{
	nng_socket s;
	int rv = nng_req0_open(&s);
	if (rv == 0) {
		msgq_sock owner(s);
		// Set before dialling so that the dialler starts with them.
		const struct {
			const char *name;
			int ms;
		} opts[] = {
			{NNG_OPT_RECONNMINT, MSGQ_RECONNECT_MS},
			{NNG_OPT_RECONNMAXT, MSGQ_RECONNECT_MS},
			{NNG_OPT_SENDTIMEO, MSGQ_SEND_TIMEOUT_MS},
			{NNG_OPT_RECVTIMEO, MSGQ_RECV_TIMEOUT_MS},
		};
		for (const auto &o : opts) {
			rv = nng_socket_set_ms(s, o.name, o.ms);
			if (rv != 0)
				break;
		}
		if (rv == 0)
			rv = nng_dial(s, url, nullptr, NNG_FLAG_NONBLOCK);
		if (rv == 0) {
			*out = std::move(owner);
			return 0;
		}
	}
	fprintf(stderr, "msgq_open_request on '%s' error, %s\n", url, nng_strerror(rv));
	return rv;
}

int msgq_close(msgq_sock *s)
{
	if (s == nullptr || !s->valid())
		return NNG_EINVAL;
	return nng_close(s->release());
}

int msgq_recv_nowait(const msgq_sock &s, uint8_t *buf, size_t cap, size_t *len)
{
	void *msg = nullptr;
	size_t sz = 0;
	int rv = nng_recv(s.get(), &msg, &sz, NNG_FLAG_ALLOC | NNG_FLAG_NONBLOCK);
	if (rv != 0)
		return rv;
	if (sz > 0 && cap > 0)
		memcpy(buf, msg, sz < cap ? sz : cap);
	nng_free(msg, sz);
	*len = sz;
	return 0;
}

int msgq_send(const msgq_sock &s, const void *buf, size_t len)
{
	// nng_send only reads the buffer without NNG_FLAG_ALLOC.
	return nng_send(s.get(), const_cast<void *>(buf), len, 0);
}

int msgq_exchange(const msgq_sock &s, const sensor_request &req, sensor_reply *rep)
{
	uint8_t out[SENSOR_REQUEST_SIZE];
	sensor_request_encode(req, out);
	int rv = msgq_send(s, out, sizeof out);
	if (rv != 0)
		return rv;

	void *msg = nullptr;
	size_t sz = 0;
	rv = nng_recv(s.get(), &msg, &sz, NNG_FLAG_ALLOC);
	if (rv != 0)
		return rv;
	rv = sensor_reply_decode(static_cast<const uint8_t *>(msg), sz, rep) == 0 ? 0 : NNG_EPROTO;
	nng_free(msg, sz);
	return rv;
}
