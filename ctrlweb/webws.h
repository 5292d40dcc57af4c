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

// Closes every connection, stops the library's threads, prints the
// disconnect lines of the WebSocket clients and frees the server. Call from
// the polling thread, not from inside a handler; null is accepted. Requests
// still waiting for the poller are answered 503 "Service Unavailable".
void webws_svr_close(webws_svr *svr);

// --- Direct paths: served on the library's own threads, never queued ---
//
// Static files and the live relay must not wait for the polling thread (a page
// load is a dozen files; a live client is written to all the time), so they
// are answered where the library runs them. Their code must therefore be
// thread-safe and must not touch what the polling thread owns.

// The answer of a direct HTTP handler.
struct webws_answer {
	int status = 404;
	std::string headers; // extra header lines, each ending in "\r\n"
	std::string body;
};

// Library thread, for a GET or HEAD whose path starts with the registered
// prefix; fills *ans. uri is the raw path as sent (without the query).
typedef void (*webws_direct_http)(void *arg, const char *method, const char *uri, webws_answer *ans);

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

// Registers a direct HTTP prefix (e.g. "/ui/") and, optionally, a direct
// WebSocket path (exact match, e.g. "/live"); call right after creation. One
// of each per server; a second call replaces the first. Messages of direct
// clients (other than ping and close) are read and dropped.
void webws_svr_set_direct_http(webws_svr *svr, const char *prefix, webws_direct_http fn, void *arg);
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
