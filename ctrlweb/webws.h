// ctrlweb's HTTP and WebSocket front: one listening server whose every request
// and WebSocket event is run on the thread that polls it.
//
// The HTTP library answers on threads of its own. Those threads only read the
// request and hand it over; the handler runs inside webws_svr_poll on the
// caller's thread (ctrlweb's main thread, between state-machine steps), so the
// data it touches needs no lock. A library thread waits for the reply the
// handler produced and then writes it.
//
// Lifecycle: webws_svr_create_with_http, webws_svr_poll in the main loop,
// webws_svr_close once. After close returns no library thread is left and no
// handler or message runs any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct webws_svr;

// The request as the handler sees it; valid only during the handler call.
struct webws_http_req {
	void *conn;         // the front's pending answer: opaque, pass it back unchanged
	char uri[64];       // path without query, cut to 63 characters
	char method[16];    // cut to 15 characters
	const char *body;   // body_len bytes, followed by a zero byte for convenience
	size_t body_len;    // at most WEBWS_MAX_BODY
	void *user_data;    // as given to webws_svr_create_with_http
};

// Answers the request: HTTP status, extra header lines (each ending in "\r\n";
// a missing final line end is added) or null, and the body text sent unchanged.
// Only the first answer of a request counts.
typedef void (*webws_reply_fn)(webws_http_req *req, int status, const char *headers,
			       const char *body);

// Returns true when it has answered, false to decline (the front then answers
// 404 "Not Found"). A handler that returns true without answering gets a 500.
typedef bool (*webws_http_handler)(webws_http_req *req, webws_reply_fn reply);

// The reply function handed to every handler call.
void http_handler_reply(webws_http_req *req, int status, const char *headers, const char *body);

// Largest request body handed to the handler; a larger one is answered with
// 400 "Bad Request" without being read.
constexpr size_t WEBWS_MAX_BODY = 64 * 1024;
// WebSocket clients kept at once; one more is accepted, told so and closed.
constexpr int WEBWS_MAX_WS_CLIENTS = 3;
// How long a library thread waits for the poller to take its event before it
// gives up (HTTP: 503 "Service Unavailable"; WebSocket: closed).
constexpr int WEBWS_HANDOFF_TIMEOUT_MS = 5000;

// Listens on url = "http://HOST:PORT/PATH" (HOST an IPv4 address, PORT 0 for
// any free port); PATH is the WebSocket path, a glob where "?" is one
// character, "*" a run without "/" and "#" any run. Without PATH there is no
// WebSocket endpoint. Every other request goes to handler with user_data.
// Returns null after printing "[webws] Could not listen on '%s'\n" on standard
// output when the URL is malformed or the port cannot be bound.
webws_svr *webws_svr_create_with_http(const char *url, webws_http_handler handler,
				      void *user_data);

// Waits up to timeout_ms for events, then runs every event already handed
// over: request lines, handler calls, WebSocket open/frame/close messages.
// Returns the number of events run. Always call it from the same thread, and
// never from inside a handler.
int webws_svr_poll(webws_svr *svr, int timeout_ms);

// The bound TCP port (useful with port 0).
int webws_svr_port(const webws_svr *svr);

// A request served on the library's own thread instead of the polling
// thread: for answers read from disk (the scan files), which may be large and
// must not hold up the main loop. The handler must be thread-safe; it answers
// with webws_direct_reply and returns true, or returns false to hand the
// request to the polling thread as usual. The request line is printed as for
// every request.
struct webws_direct_req {
	void *conn;	    // the library's connection: opaque
	const char *method;
	const char *uri;    // path as sent, not decoded, without the query
};
typedef bool (*webws_direct_handler)(void *arg, const webws_direct_req *req);

// Sets the direct handler; call before clients can reach the server (right
// after create, before the port is announced). Null removes it.
void webws_svr_set_direct(webws_svr *svr, webws_direct_handler fn, void *arg);

// Answers a direct request: the status line, the extra header lines (each
// ending in "\r\n") or null, Content-Length `len`, then the body: `len` bytes
// of `body`, or when body is null `len` bytes read from `fd` at its offset,
// sent as they are read so that a large file never sits in memory. A HEAD
// request gets the header only. Returns 0, or -1 when the client went away or
// the file ended early (the connection is then simply closed).
int webws_direct_reply(const webws_direct_req *req, int status, const char *headers, const char *body,
		       int fd, uint64_t len);

// Closes every connection, stops the library's threads, prints the
// disconnect lines of the WebSocket clients and frees the server. Call from
// the polling thread, not from inside a handler; null is accepted. Requests
// still waiting for the poller are answered 503 "Service Unavailable".
void webws_svr_close(webws_svr *svr);

// --- A direct WebSocket path: served on the library's own threads ---
//
// The live view is written to all the time and must never wait for the
// polling thread (nor make it wait), so its clients are handled where the
// library runs them, like the direct requests above. Its code must therefore
// be thread-safe and must not touch what the polling thread owns.

// A WebSocket connection of a direct path; opaque.
struct webws_ws_conn;

struct webws_ws_ops {
	// Library thread, after the handshake. Returns 0 to keep the client, or a
	// close code (1000-4999) with a reason text (at most 120 bytes are sent) to
	// turn it away.
	int (*open)(void *arg, webws_ws_conn *conn, const char *peer, std::string *reason);
	// Library thread, once per kept client, when its connection ends (peer
	// close, error or server close). Nobody may write to conn after it returns.
	void (*close)(void *arg, webws_ws_conn *conn);
};

// Registers the direct WebSocket path (exact match, e.g. "/live"); call right
// after creation. One per server; a second call replaces the first. Messages
// of its clients (other than ping and close) are read and dropped.
void webws_svr_set_direct_ws(webws_svr *svr, const char *path, const webws_ws_ops *ops, void *arg);

// Writes one whole message (text or binary) to a direct client. Any thread;
// blocks until written, the connection fails or the server stops. Returns 0 or
// -1. Messages from two threads never interleave.
int webws_ws_send(webws_ws_conn *conn, bool binary, const void *data, size_t len);

// Pure helpers, exposed for tests.
bool webws_glob_match(const char *pat, size_t plen, const char *str, size_t slen);
// Splits "http://HOST:PORT[/PATH]" into civetweb's listening address "HOST:PORT" and
// PATH ("" when absent). Returns 0, or -1 when the URL is not of that form.
int webws_split_url(const char *url, char *listen, size_t listen_size, char *path,
		    size_t path_size);
