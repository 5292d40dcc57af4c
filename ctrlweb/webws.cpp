// ctrlweb's HTTP and WebSocket front over civetweb: library threads read and
// write, the polling thread runs every handler and prints every message.
#include "webws.h"

#include "base/queue.h"

#include <civetweb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Library threads: enough for the WebSocket clients of both kinds (each holds
// one for its lifetime: 3 + 4, and one more each being turned away) plus the
// requests of a page load, which a browser makes several at a time.
const char *const WEBWS_THREADS = "20";
// A WebSocket thread wakes this often to notice a server stop; the clients see
// nothing of it (no pings are sent).
const char *const WEBWS_WS_WAKE_MS = "100";
// Slow or stalled HTTP senders give up their thread after this.
const char *const WEBWS_REQUEST_TIMEOUT_MS = "10000";
// At close, how long the answers of requests still in hand may take to go out
// before the library is stopped (it refuses to write once stopping).
constexpr int WEBWS_CLOSE_DRAIN_MS = 1000;

enum ev_kind { EV_REQUEST, EV_ERROR, EV_WS_OPEN, EV_WS_FRAME, EV_WS_CLOSE };
enum ev_state { EV_QUEUED, EV_TAKEN, EV_DONE };

// The answer the handler produced, written out by the library thread.
struct http_answer {
	bool answered = false;
	int status = 0;
	std::string headers;
	std::string body;
};

// One request or WebSocket event on its way to the polling thread. Events that
// a library thread waits for live on that thread's stack, and their pointers
// into the library's request stay valid while it waits; close events are
// detached: heap records owned by whoever takes them out of the queue.
struct webws_event {
	qnode q;
	int kind;
	int state;
	bool detached;
	char peer[64];
	// EV_REQUEST
	const char *method;
	const char *uri;
	const char *body;
	size_t body_len;
	bool upgrade;   // a WebSocket upgrade: only the request line is printed
	bool too_large; // body over WEBWS_MAX_BODY: answered 400 without the handler
	http_answer *answer;
	// WebSocket events
	uint64_t ws_id;
	size_t frame_len;
	bool accepted; // EV_WS_OPEN result
};

// Per WebSocket connection, attached to the library's connection from its
// ready to its close callback.
struct ws_conn {
	char peer[64];
	uint64_t id;
	bool announced; // the poller ran the open event, so it must see the close
	bool direct;    // a client of the direct WebSocket path, never queued
};

} // namespace

struct webws_svr {
	mg_context *ctx = nullptr;
	webws_http_handler handler = nullptr;
	void *user_data = nullptr;
	webws_direct_handler direct = nullptr;
	void *direct_arg = nullptr;
	std::string url;
	std::string ws_path; // empty: no WebSocket endpoint
	int port = 0;
	in_addr wake_addr{}; // loopback address that reaches the listener, or 0

	// Hand-over between library threads and the poller.
	std::mutex mu;
	std::condition_variable cv_main; // an event was queued
	std::condition_variable cv_done; // an event was run, or the server stops
	local_queue queue;
	bool stopping = false;
	int busy = 0;                    // library threads inside one of our callbacks
	std::condition_variable cv_idle; // busy dropped to 0

	// Direct paths, under mu (set after the library has started).
	std::string direct_ws_path;
	webws_ws_ops direct_ws_ops{};
	void *direct_ws_arg = nullptr;

	std::atomic<uint64_t> next_ws_id{1};
	// Polling thread only: ids of the connections holding a slot, 0 when free.
	uint64_t slots[WEBWS_MAX_WS_CLIENTS] = {};
};

namespace {

void format_peer(const mg_request_info *ri, char out[64])
{
	if (strchr(ri->remote_addr, ':') != nullptr)
		snprintf(out, 64, "[%s]:%d", ri->remote_addr, ri->remote_port);
	else
		snprintf(out, 64, "%s:%d", ri->remote_addr, ri->remote_port);
}

webws_svr *server_of(const mg_connection *conn)
{
	return static_cast<webws_svr *>(mg_get_user_data(mg_get_context(conn)));
}

// Counts a library thread inside a callback, so that close can let it finish
// writing its answer before the library is told to stop.
class busy_scope {
public:
	explicit busy_scope(webws_svr *svr) : svr_(svr)
	{
		std::lock_guard<std::mutex> g(svr_->mu);
		svr_->busy++;
	}
	~busy_scope()
	{
		std::lock_guard<std::mutex> g(svr_->mu);
		if (--svr_->busy == 0)
			svr_->cv_idle.notify_all();
	}
	busy_scope(const busy_scope &) = delete;
	busy_scope &operator=(const busy_scope &) = delete;

private:
	webws_svr *svr_;
};

// Hands ev to the poller. A detached event belongs to the queue from then on
// and true is returned. A waiting event returns true once the poller has run
// it, or false, out of the queue again, when the server stops or nobody took
// it within WEBWS_HANDOFF_TIMEOUT_MS. Once taken, it is always waited for: the
// poller finishes every event it takes.
bool handover(webws_svr *svr, webws_event *ev)
{
	std::unique_lock<std::mutex> lk(svr->mu);
	if (svr->stopping && !ev->detached)
		return false;
	ev->state = EV_QUEUED;
	lq_append(&svr->queue, qnode_of(ev));
	svr->cv_main.notify_one();
	if (ev->detached)
		return true;

	const auto deadline =
		std::chrono::steady_clock::now() + std::chrono::milliseconds(WEBWS_HANDOFF_TIMEOUT_MS);
	while (ev->state != EV_DONE) {
		if (ev->state == EV_QUEUED) {
			if (svr->stopping || std::chrono::steady_clock::now() >= deadline) {
				lq_remove(&svr->queue, qnode_of(ev));
				return false;
			}
			svr->cv_done.wait_until(lk, deadline);
		} else {
			svr->cv_done.wait(lk);
		}
	}
	return true;
}

webws_event new_event(int kind, const char *peer)
{
	webws_event ev{};
	ev.kind = kind;
	snprintf(ev.peer, sizeof ev.peer, "%s", peer);
	return ev;
}

// The library's own upgrade test, repeated so that we only leave to it the
// requests it will really treat as WebSocket handshakes.
bool is_ws_upgrade(const mg_connection *conn)
{
	const char *connection = mg_get_header(conn, "Connection");
	const char *upgrade = mg_get_header(conn, "Upgrade");
	return connection != nullptr && upgrade != nullptr && strcasestr(connection, "upgrade") != nullptr &&
	       strcasestr(upgrade, "websocket") != nullptr;
}

void write_answer(mg_connection *conn, const mg_request_info *ri, int status, const char *headers,
		  const char *body, size_t body_len)
{
	std::string out;
	char line[128];
	snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", status, mg_get_response_code_text(nullptr, status));
	out += line;
	out += headers;
	snprintf(line, sizeof line, "Content-Length: %zu\r\nConnection: close\r\n\r\n", body_len);
	out += line;
	// A HEAD answer announces the body but must not carry it.
	if (strcmp(ri->request_method, "HEAD") != 0)
		out.append(body, body_len);
	(void)mg_write(conn, out.data(), out.size());
}

// Reads the whole body into *body unless it is larger than WEBWS_MAX_BODY.
// Returns 0, 1 when too large (the rest stays unread), -1 when the peer
// stopped sending before the end or the read failed.
int read_body(mg_connection *conn, const mg_request_info *ri, std::vector<char> *body)
{
	const long long announced = ri->content_length; // -1 for a chunked body
	if (announced > static_cast<long long>(WEBWS_MAX_BODY))
		return 1;
	// A chunked body has no announced size: read one byte past the limit to
	// see whether it stays within.
	const size_t want = announced >= 0 ? static_cast<size_t>(announced) : WEBWS_MAX_BODY + 1;
	body->resize(want + 1);
	size_t got = 0;
	int n = 1;
	while (got < want && (n = mg_read(conn, body->data() + got, want - got)) > 0)
		got += static_cast<size_t>(n);
	if (n < 0 || (announced >= 0 && got < want))
		return -1;
	if (got > WEBWS_MAX_BODY)
		return 1;
	body->resize(got + 1);
	(*body)[got] = '\0';
	return 0;
}

// Whether the request is an upgrade on the direct WebSocket path, which the
// library then completes without the poller.
bool is_direct_upgrade(webws_svr *svr, const mg_connection *conn, const char *uri)
{
	std::lock_guard<std::mutex> g(svr->mu);
	return !svr->direct_ws_path.empty() && svr->direct_ws_path == uri && is_ws_upgrade(conn);
}

// Library thread, every request: hands it to the poller and writes its answer.
// Returns 0 only for WebSocket upgrades, which the library then completes.
int cb_begin_request(mg_connection *conn)
{
	webws_svr *svr = server_of(conn);
	busy_scope busy(svr);
	const mg_request_info *ri = mg_get_request_info(conn);
	char peer[64];
	format_peer(ri, peer);
	// local_uri_raw is the path as sent (the library decodes nothing, see
	// decode_url); an absolute-form request for another host has none.
	const char *uri = ri->local_uri_raw != nullptr ? ri->local_uri_raw : ri->request_uri;

	if (is_direct_upgrade(svr, conn, uri)) {
		printf("[webws] Client(%s) request: %s %s\n", peer, ri->request_method, uri);
		return 0;
	}

	webws_event ev = new_event(EV_REQUEST, peer);
	ev.method = ri->request_method;
	ev.uri = uri;

	if (!svr->ws_path.empty() && is_ws_upgrade(conn) &&
	    webws_glob_match(svr->ws_path.data(), svr->ws_path.size(), uri, strlen(uri))) {
		ev.upgrade = true;
		if (handover(svr, &ev))
			return 0;
		mg_disable_connection_keep_alive(conn);
		write_answer(conn, ri, 503, "", "Service Unavailable", 19);
		return 503;
	}

	if (svr->direct != nullptr) {
		webws_direct_req dr{conn, ri->request_method, uri};
		// Printed here: the request never reaches the polling thread.
		if (svr->direct(svr->direct_arg, &dr)) {
			printf("[webws] Client(%s) request: %s %s\n", peer, ri->request_method, uri);
			return 200;
		}
	}

	std::vector<char> body;
	int rb = read_body(conn, ri, &body);
	if (rb < 0) {
		mg_disable_connection_keep_alive(conn);
		webws_event err = new_event(EV_ERROR, peer);
		(void)handover(svr, &err);
		return 400; // closed without an answer; the code only feeds the library's log
	}
	if (rb > 0) {
		// Keeps the library from draining the unread rest before closing.
		mg_disable_connection_keep_alive(conn);
		ev.too_large = true;
	} else {
		ev.body = body.data();
		ev.body_len = body.size() - 1;
	}

	http_answer answer;
	ev.answer = &answer;
	if (!handover(svr, &ev)) {
		answer.status = 503;
		answer.headers.clear();
		answer.body = "Service Unavailable";
	}
	write_answer(conn, ri, answer.status, answer.headers.c_str(), answer.body.data(), answer.body.size());
	return answer.status;
}

// Library thread: the handshake of a direct WebSocket path goes to its ops;
// returns false for the poller's path.
bool ready_direct(webws_svr *svr, mg_connection *conn, const mg_request_info *ri, ws_conn *wc)
{
	const char *uri = ri->local_uri_raw != nullptr ? ri->local_uri_raw : ri->request_uri;
	webws_ws_ops ops;
	void *arg;
	{
		std::lock_guard<std::mutex> g(svr->mu);
		if (svr->direct_ws_path.empty() || svr->direct_ws_path != uri)
			return false;
		ops = svr->direct_ws_ops;
		arg = svr->direct_ws_arg;
	}
	wc->direct = true;
	std::string reason;
	int code = ops.open != nullptr ? ops.open(arg, reinterpret_cast<webws_ws_conn *>(conn), wc->peer, &reason)
				       : 1011;
	if (code == 0) {
		wc->announced = true;
		return true;
	}
	if (code < 1000 || code > 4999)
		code = 1011;
	// Close frame: the code in network order, then the reason (the whole
	// control frame payload may not exceed 125 bytes).
	unsigned char frame[2 + 120];
	frame[0] = static_cast<unsigned char>(code >> 8);
	frame[1] = static_cast<unsigned char>(code & 0xff);
	const size_t rlen = reason.size() < 120 ? reason.size() : 120;
	memcpy(frame + 2, reason.data(), rlen);
	(void)mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, reinterpret_cast<const char *>(frame),
				 2 + rlen);
	mg_disable_connection_keep_alive(conn);
	return true;
}

// Library thread, after the handshake: asks the poller for a slot. A client
// that gets none is told to come back later and closed.
void cb_ws_ready(mg_connection *conn, void *cbdata)
{
	webws_svr *svr = static_cast<webws_svr *>(cbdata);
	busy_scope busy(svr);
	auto *wc = new (std::nothrow) ws_conn{};
	if (wc == nullptr) {
		mg_disable_connection_keep_alive(conn);
		return;
	}
	const mg_request_info *ri = mg_get_request_info(conn);
	format_peer(ri, wc->peer);
	wc->id = svr->next_ws_id.fetch_add(1);
	mg_set_user_connection_data(conn, wc);
	if (ready_direct(svr, conn, ri, wc))
		return;

	webws_event ev = new_event(EV_WS_OPEN, wc->peer);
	ev.ws_id = wc->id;
	wc->announced = handover(svr, &ev);
	if (!wc->announced || !ev.accepted) {
		if (wc->announced) {
			static const unsigned char try_later[2] = {0x03, 0xF5}; // close code 1013
			(void)mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE,
						 reinterpret_cast<const char *>(try_later), sizeof try_later);
		}
		// Ends the library's read loop before it starts.
		mg_disable_connection_keep_alive(conn);
	}
}

// Library thread, per received frame. Returns 0 to close the connection.
int cb_ws_data(mg_connection *conn, int bits, char *data, size_t len, void *cbdata)
{
	webws_svr *svr = static_cast<webws_svr *>(cbdata);
	auto *wc = static_cast<ws_conn *>(mg_get_user_connection_data(conn));
	switch (bits & 0x0f) {
	case MG_WEBSOCKET_OPCODE_PING:
		// Control frames are the protocol's own business, answered here.
		(void)mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_PONG, data, len);
		return 1;
	case MG_WEBSOCKET_OPCODE_PONG:
		return 1;
	case MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE:
		(void)mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, data, len > 125 ? 125 : len);
		return 0;
	default:
		break;
	}
	if (wc != nullptr && wc->direct)
		return 1;
	if (wc != nullptr && wc->announced) {
		busy_scope busy(svr);
		// Waiting here also paces a client that floods us to the poll rate.
		webws_event ev = new_event(EV_WS_FRAME, wc->peer);
		ev.ws_id = wc->id;
		ev.frame_len = len;
		(void)handover(svr, &ev);
	}
	return 1;
}

// Library thread, after the read loop of an upgraded connection has ended.
void cb_ws_close(const mg_connection *conn, void *cbdata)
{
	webws_svr *svr = static_cast<webws_svr *>(cbdata);
	std::unique_ptr<ws_conn> wc(static_cast<ws_conn *>(mg_get_user_connection_data(conn)));
	mg_set_user_connection_data(conn, nullptr);
	if (wc == nullptr || !wc->announced)
		return;
	if (wc->direct) {
		webws_ws_ops ops;
		void *arg;
		{
			std::lock_guard<std::mutex> g(svr->mu);
			ops = svr->direct_ws_ops;
			arg = svr->direct_ws_arg;
		}
		if (ops.close != nullptr)
			ops.close(arg, reinterpret_cast<webws_ws_conn *>(const_cast<mg_connection *>(conn)));
		return;
	}
	auto *ev = new (std::nothrow) webws_event(new_event(EV_WS_CLOSE, wc->peer));
	if (ev == nullptr)
		return; // the slot stays taken; nothing better to do without memory
	ev->ws_id = wc->id;
	ev->detached = true;
	(void)handover(svr, ev);
}

int cb_log_message(const mg_connection *, const char *)
{
	return 1; // the library's own diagnostics stay quiet
}

// Polling thread: the event's effect and its messages.
void run_event(webws_svr *svr, webws_event *ev)
{
	switch (ev->kind) {
	case EV_REQUEST: {
		printf("[webws] Client(%s) request: %s %s\n", ev->peer, ev->method, ev->uri);
		if (ev->upgrade)
			return;
		http_answer *a = ev->answer;
		if (ev->too_large) {
			a->answered = true;
			a->status = 400;
			a->body = "Bad Request";
			return;
		}
		webws_http_req req{};
		req.conn = a;
		snprintf(req.uri, sizeof req.uri, "%s", ev->uri);
		snprintf(req.method, sizeof req.method, "%s", ev->method);
		req.body = ev->body;
		req.body_len = ev->body_len;
		req.user_data = svr->user_data;
		bool handled = svr->handler != nullptr && svr->handler(&req, http_handler_reply);
		if (!a->answered) {
			a->answered = true;
			a->status = handled ? 500 : 404;
			a->body = handled ? "Internal Server Error" : "Not Found";
		}
		return;
	}
	case EV_ERROR:
		printf("[webws] client(%s) error\n", ev->peer);
		return;
	case EV_WS_OPEN:
		for (uint64_t &slot : svr->slots) {
			if (slot == 0) {
				slot = ev->ws_id;
				ev->accepted = true;
				printf("[webws] new ws client(%s) accept\n", ev->peer);
				return;
			}
		}
		printf("[webws] ws clients full, ignore new connection(%s)\n", ev->peer);
		return;
	case EV_WS_FRAME:
		printf("[webws] receive client(%s) ws frame len=%zu\n", ev->peer, ev->frame_len);
		return;
	case EV_WS_CLOSE:
		for (uint64_t &slot : svr->slots) {
			if (slot == ev->ws_id) {
				slot = 0;
				printf("[webws] remove ws client(%s) from clients\n", ev->peer);
			}
		}
		printf("[webws] client(%s) disconnected\n", ev->peer);
		return;
	default:
		return;
	}
}

// Polling thread: marks a taken event done, or frees it when nobody waits.
void finish_event(webws_svr *svr, webws_event *ev)
{
	if (ev->detached) {
		delete ev;
		return;
	}
	{
		std::lock_guard<std::mutex> g(svr->mu);
		ev->state = EV_DONE;
	}
	svr->cv_done.notify_all();
}

} // namespace

void http_handler_reply(webws_http_req *req, int status, const char *headers, const char *body)
{
	if (req == nullptr || req->conn == nullptr)
		return;
	auto *a = static_cast<http_answer *>(req->conn);
	if (a->answered)
		return;
	a->answered = true;
	// A status line the client could not parse helps nobody.
	a->status = (status >= 100 && status <= 599) ? status : 500;
	a->headers = headers != nullptr ? headers : "";
	if (!a->headers.empty() && a->headers.back() != '\n')
		a->headers += "\r\n";
	a->body = body != nullptr ? body : "";
}

void webws_svr_set_direct(webws_svr *svr, webws_direct_handler fn, void *arg)
{
	svr->direct = fn;
	svr->direct_arg = arg;
}

int webws_direct_reply(const webws_direct_req *req, int status, const char *headers, const char *body, int fd,
		       uint64_t len)
{
	auto *conn = static_cast<mg_connection *>(req->conn);
	char line[160];
	std::string head;
	snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", status, mg_get_response_code_text(nullptr, status));
	head += line;
	head += headers != nullptr ? headers : "";
	snprintf(line, sizeof line, "Content-Length: %llu\r\nConnection: close\r\n\r\n",
		 static_cast<unsigned long long>(len));
	head += line;
	if (mg_write(conn, head.data(), head.size()) <= 0)
		return -1;
	if (strcmp(req->method, "HEAD") == 0 || len == 0)
		return 0;
	if (body != nullptr)
		return mg_write(conn, body, static_cast<size_t>(len)) > 0 ? 0 : -1;
	std::vector<char> chunk(64 * 1024);
	while (len > 0) {
		size_t want = len < chunk.size() ? static_cast<size_t>(len) : chunk.size();
		ssize_t n = ::read(fd, chunk.data(), want);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0 || mg_write(conn, chunk.data(), static_cast<size_t>(n)) <= 0)
			return -1;
		len -= static_cast<uint64_t>(n);
	}
	return 0;
}

bool webws_glob_match(const char *pat, size_t plen, const char *str, size_t slen)
{
	// m[j]: the pattern so far matches the first j characters. Quadratic at
	// worst, whatever the number of wildcards.
	std::vector<char> m(slen + 1, 0), next(slen + 1, 0);
	m[0] = 1;
	for (size_t i = 0; i < plen; i++) {
		const char c = pat[i];
		next[0] = (c == '*' || c == '#') ? m[0] : 0;
		for (size_t j = 1; j <= slen; j++) {
			if (c == '#')
				next[j] = m[j] || next[j - 1];
			else if (c == '*')
				next[j] = m[j] || (next[j - 1] && str[j - 1] != '/');
			else
				next[j] = m[j - 1] && (c == '?' || c == str[j - 1]);
		}
		m.swap(next);
	}
	return m[slen] != 0;
}

int webws_split_url(const char *url, char *listen, size_t listen_size, char *path, size_t path_size)
{
	const char *p = nullptr;
	for (const char *scheme : {"http://", "ws://"}) {
		if (strncmp(url, scheme, strlen(scheme)) == 0)
			p = url + strlen(scheme);
	}
	if (p == nullptr)
		return -1;
	const char *colon = strchr(p, ':');
	if (colon == nullptr)
		return -1;
	std::string host(p, colon);
	in_addr addr;
	if (inet_pton(AF_INET, host.c_str(), &addr) != 1)
		return -1;
	const char *q = colon + 1;
	long port = 0;
	int digits = 0;
	for (; *q >= '0' && *q <= '9' && digits < 6; q++, digits++)
		port = port * 10 + (*q - '0');
	if (digits == 0 || digits > 5 || port > 65535 || (*q != '\0' && *q != '/'))
		return -1;
	int n = snprintf(listen, listen_size, "%s:%ld", host.c_str(), port);
	if (n < 0 || static_cast<size_t>(n) >= listen_size)
		return -1;
	n = snprintf(path, path_size, "%s", q);
	if (n < 0 || static_cast<size_t>(n) >= path_size)
		return -1;
	return 0;
}

webws_svr *webws_svr_create_with_http(const char *url, webws_http_handler handler, void *user_data)
{
	std::unique_ptr<webws_svr> svr(new (std::nothrow) webws_svr);
	if (svr == nullptr) {
		printf("[webws] malloc() error\n");
		return nullptr;
	}
	char listen[64], path[256];
	if (url == nullptr || webws_split_url(url, listen, sizeof listen, path, sizeof path) != 0) {
		printf("[webws] Could not listen on '%s'\n", url != nullptr ? url : "");
		return nullptr;
	}
	svr->url = url;
	svr->ws_path = path;
	// The listener is woken at close by a connection to itself, but only
	// where that stays on the loopback interface.
	std::string host(listen, strrchr(listen, ':'));
	if (host == "0.0.0.0")
		host = "127.0.0.1";
	if (host.rfind("127.", 0) == 0)
		(void)inet_pton(AF_INET, host.c_str(), &svr->wake_addr);
	svr->handler = handler;
	svr->user_data = user_data;

	mg_callbacks cb{};
	cb.begin_request = cb_begin_request;
	cb.log_message = cb_log_message;
	const char *options[] = {
		"listening_ports", listen,
		"num_threads", WEBWS_THREADS,
		"listen_backlog", "128",
		"request_timeout_ms", WEBWS_REQUEST_TIMEOUT_MS,
		"websocket_timeout_ms", WEBWS_WS_WAKE_MS,
		"enable_keep_alive", "no",
		"decode_url", "no",
		nullptr,
	};
	svr->ctx = mg_start(&cb, svr.get(), options);
	if (svr->ctx == nullptr) {
		printf("[webws] Could not listen on '%s'\n", url);
		return nullptr;
	}
	// Every upgrade reaching the library was chosen by cb_begin_request, so the
	// handler is registered for all paths ("/" is a prefix pattern).
	mg_set_websocket_handler(svr->ctx, "/", nullptr, cb_ws_ready, cb_ws_data, cb_ws_close, svr.get());

	mg_server_port ports[1] = {};
	if (mg_get_server_ports(svr->ctx, 1, ports) == 1)
		svr->port = ports[0].port;
	return svr.release();
}

int webws_svr_poll(webws_svr *svr, int timeout_ms)
{
	if (svr == nullptr)
		return 0;
	local_queue batch;
	{
		std::unique_lock<std::mutex> lk(svr->mu);
		if (svr->queue.count == 0 && timeout_ms > 0)
			svr->cv_main.wait_for(lk, std::chrono::milliseconds(timeout_ms),
					      [svr] { return svr->queue.count > 0; });
		// Only what is queued now: events that arrive while these run wait
		// for the next poll, so one poll stays bounded.
		while (qnode *n = lq_pop_front(&svr->queue)) {
			qrecord<webws_event>(n)->state = EV_TAKEN;
			lq_append(&batch, n);
		}
	}
	int count = 0;
	while (webws_event *ev = lq_pop<webws_event>(&batch)) {
		run_event(svr, ev);
		finish_event(svr, ev);
		count++;
	}
	return count;
}

void webws_svr_set_direct_ws(webws_svr *svr, const char *path, const webws_ws_ops *ops, void *arg)
{
	if (svr == nullptr)
		return;
	std::lock_guard<std::mutex> g(svr->mu);
	svr->direct_ws_path = path != nullptr && ops != nullptr ? path : "";
	svr->direct_ws_ops = ops != nullptr ? *ops : webws_ws_ops{};
	svr->direct_ws_arg = arg;
}

int webws_ws_send(webws_ws_conn *conn, bool binary, const void *data, size_t len)
{
	if (conn == nullptr)
		return -1;
	// The library takes the connection's lock around the whole message.
	const int n = mg_websocket_write(reinterpret_cast<mg_connection *>(conn),
					 binary ? MG_WEBSOCKET_OPCODE_BINARY : MG_WEBSOCKET_OPCODE_TEXT,
					 static_cast<const char *>(data), len);
	return n > 0 ? 0 : -1;
}

int webws_svr_port(const webws_svr *svr)
{
	return svr != nullptr ? svr->port : 0;
}

namespace {

// The library's accept loop looks at its stop flag only between polls of up to
// two seconds; connecting to the listener ends such a poll at once. Connections
// made before the flag is up are accepted and simply closed again.
void wake_listener(const webws_svr *svr, const std::atomic<bool> *stopped)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(svr->port));
	a.sin_addr = svr->wake_addr;
	for (int i = 0; i < 200 && !stopped->load(); i++) {
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		if (fd >= 0) {
			(void)connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
			close(fd);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

} // namespace

void webws_svr_close(webws_svr *svr)
{
	if (svr == nullptr)
		return;
	{
		std::unique_lock<std::mutex> lk(svr->mu);
		svr->stopping = true;
		// Waiting library threads take their events back and answer 503 or
		// close on their own; let those answers go out first.
		svr->cv_done.notify_all();
		svr->cv_idle.wait_for(lk, std::chrono::milliseconds(WEBWS_CLOSE_DRAIN_MS),
				      [svr] { return svr->busy == 0; });
	}
	// The server ends these connections, so no "remove" line follows for them.
	for (uint64_t &slot : svr->slots)
		slot = 0;

	std::atomic<bool> stopped{false};
	std::thread waker;
	if (svr->wake_addr.s_addr != 0)
		waker = std::thread(wake_listener, svr, &stopped);
	// Joins every library thread; their connections close on the way out.
	mg_stop(svr->ctx);
	svr->ctx = nullptr;
	stopped = true;
	if (waker.joinable())
		waker.join();
	// What is left are the close events of those connections.
	while (webws_event *ev = lq_pop<webws_event>(&svr->queue)) {
		run_event(svr, ev);
		finish_event(svr, ev);
	}
	delete svr;
}
