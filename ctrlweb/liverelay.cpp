// The live relay: shared frames, one bounded queue and one sender per client.
#include "liverelay.h"

#include "base/byteio.h"

#include <cjson/cJSON.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct frame {
	bool binary = false;
	bool droppable = false; // points and pictures; state frames are kept
	std::vector<uint8_t> data;
};
using frame_ptr = std::shared_ptr<const frame>;

frame_ptr text_frame(const std::string &text)
{
	auto f = std::make_shared<frame>();
	f->data.assign(text.begin(), text.end());
	return f;
}

// The texts of a state frame as valid UTF-8: a browser closes a WebSocket
// whose text frame is not, and a message may carry bytes from a peer. Each
// byte that does not start a well-formed sequence becomes U+FFFD.
std::string utf8_clean(const char *s)
{
	std::string out;
	const auto *p = reinterpret_cast<const unsigned char *>(s);
	while (*p != 0) {
		const unsigned char c = *p;
		// Length and the allowed range of the second byte, by lead byte.
		size_t n = 0;
		unsigned char lo = 0x80, hi = 0xBF;
		if (c < 0x80) {
			n = 1;
		} else if (c >= 0xC2 && c <= 0xDF) {
			n = 2;
		} else if (c >= 0xE0 && c <= 0xEF) {
			n = 3; // no overlong form, no surrogate
			lo = c == 0xE0 ? 0xA0 : 0x80;
			hi = c == 0xED ? 0x9F : 0xBF;
		} else if (c >= 0xF0 && c <= 0xF4) {
			n = 4; // no overlong form, nothing above U+10FFFF
			lo = c == 0xF0 ? 0x90 : 0x80;
			hi = c == 0xF4 ? 0x8F : 0xBF;
		}
		bool ok = n > 0;
		for (size_t k = 1; ok && k < n; k++) {
			const unsigned char first = k == 1 ? lo : 0x80, last = k == 1 ? hi : 0xBF;
			ok = p[k] >= first && p[k] <= last; // also stops at the terminating NUL
		}
		if (ok) {
			out.append(reinterpret_cast<const char *>(p), n);
			p += n;
		} else {
			out += "\xEF\xBF\xBD";
			p++;
		}
	}
	return out;
}

std::string json_text(cJSON *o)
{
	std::string out;
	if (char *s = cJSON_PrintUnformatted(o)) {
		out = s;
		cJSON_free(s);
	}
	cJSON_Delete(o);
	return out;
}

} // namespace

struct liverelay_client {
	liverelay *lr = nullptr;
	liverelay_send_fn send = nullptr;
	void *send_arg = nullptr;
	char peer[64] = "";
	// Under the relay's mutex. A catch-up frame does not count against the
	// budget, so that a late client's backlog does not cost it live frames.
	struct entry {
		frame_ptr f;
		bool catchup;
	};
	std::deque<entry> queue;
	size_t queued_bytes = 0; // droppable live frames only
	size_t queued_text = 0;
	uint64_t lost = 0;
	uint64_t lost_told = 0;
	uint64_t sent = 0;
	bool stop = false;
	bool failed = false;
	std::condition_variable cv;
	std::thread thread;
};

struct liverelay {
	liverelay_opts opts;
	std::mutex mu;
	std::vector<liverelay_client *> clients;
	frame_ptr last_state;
	std::deque<frame_ptr> history;
	size_t history_bytes = 0;
	uint32_t scan = 0;
	uint32_t points_seq = 0;
	uint32_t image_seq = 0;
	uint64_t points_frames = 0;
	uint64_t lost_past = 0; // of clients that left
	// The transition follower.
	ctrlevq *events = nullptr;
	std::atomic<bool> follow_stop{false};
	std::thread follower;
};

namespace {

// Under lr->mu: queues f for c, or counts it lost. `force` skips the budget
// (the catch-up of a new client, bounded by the history's own limit).
void enqueue(liverelay *lr, liverelay_client *c, const frame_ptr &f, bool force)
{
	if (c->failed || c->stop)
		return;
	if (f->droppable) {
		if (!force && c->queued_bytes + f->data.size() > lr->opts.client_queue_bytes) {
			c->lost++;
			c->cv.notify_one(); // so that the loss is told even to an idle queue
			return;
		}
		if (!force)
			c->queued_bytes += f->data.size();
	} else {
		if (c->queued_text >= LIVERELAY_MAX_TEXT) {
			c->lost++;
			return;
		}
		c->queued_text++;
	}
	c->queue.push_back({f, force});
	c->cv.notify_one();
}

void publish(liverelay *lr, const frame_ptr &f)
{
	for (liverelay_client *c : lr->clients)
		enqueue(lr, c, f, false);
}

void thread_live_send(liverelay_client *c)
{
	liverelay *lr = c->lr;
	std::unique_lock<std::mutex> lk(lr->mu);
	for (;;) {
		c->cv.wait(lk, [c] { return c->stop || (!c->failed && (!c->queue.empty() || c->lost != c->lost_told)); });
		if (c->stop)
			return;
		frame_ptr f;
		// The hello goes first (it is queued at attach and never dropped), even
		// when the client lost frames before it could be sent.
		if (c->lost != c->lost_told && c->sent > 0) {
			c->lost_told = c->lost;
			cJSON *o = cJSON_CreateObject();
			cJSON_AddStringToObject(o, "type", "lost");
			cJSON_AddNumberToObject(o, "frames", static_cast<double>(c->lost));
			f = text_frame(json_text(o));
		} else {
			const liverelay_client::entry e = c->queue.front();
			c->queue.pop_front();
			f = e.f;
			if (!f->droppable)
				c->queued_text--;
			else if (!e.catchup)
				c->queued_bytes -= f->data.size();
		}
		lk.unlock();
		const int rc = c->send(c->send_arg, f->binary, f->data.data(), f->data.size());
		lk.lock();
		if (rc != 0) {
			// A client that cannot be written to gets nothing more; its
			// connection ends on its own or at server close.
			c->failed = true;
			c->queue.clear();
			c->queued_bytes = 0;
			c->queued_text = 0;
		} else {
			c->sent++;
		}
	}
}

frame_ptr image_frame(uint32_t seq, uint32_t scan, const uint8_t *jpeg, size_t n)
{
	auto f = std::make_shared<frame>();
	f->binary = true;
	f->droppable = true;
	f->data.resize(LIVERELAY_HDR_SIZE + n);
	uint8_t *p = f->data.data();
	p[0] = LIVERELAY_KIND_IMAGE;
	p[1] = 1;
	le_put16(p + 2, 1);
	le_put32(p + 4, seq);
	le_put32(p + 8, scan);
	le_put16(p + 12, 0);
	le_put16(p + 14, 0);
	le_put32(p + 16, static_cast<uint32_t>(n));
	le_puti32(p + 20, 0);
	if (n > 0)
		memcpy(p + LIVERELAY_HDR_SIZE, jpeg, n);
	return f;
}

} // namespace

std::vector<uint8_t> liverelay_encode_points(uint32_t seq, uint32_t scan, const pts_hdr &h, const pts_point *pts,
					     size_t n)
{
	std::vector<uint8_t> out(LIVERELAY_HDR_SIZE + n * LIVERELAY_POINT_SIZE);
	uint8_t *p = out.data();
	p[0] = LIVERELAY_KIND_POINTS;
	p[1] = 1;
	le_put16(p + 2, LIVERELAY_POINT_SIZE);
	le_put32(p + 4, seq);
	le_put32(p + 8, scan);
	le_put16(p + 12, h.segm);
	le_put16(p + 14, 0);
	le_put32(p + 16, static_cast<uint32_t>(n));
	le_puti32(p + 20, h.arcsec);
	p += LIVERELAY_HDR_SIZE;
	for (size_t i = 0; i < n; i++, p += LIVERELAY_POINT_SIZE) {
		le_put32(p, std::bit_cast<uint32_t>(static_cast<float>(pts[i].x / 1000.0)));
		le_put32(p + 4, std::bit_cast<uint32_t>(static_cast<float>(pts[i].y / 1000.0)));
		le_put32(p + 8, std::bit_cast<uint32_t>(static_cast<float>(pts[i].z / 1000.0)));
		le_put32(p + 12, pts[i].attr);
	}
	return out;
}

liverelay *liverelay_create(const liverelay_opts &opts)
{
	auto *lr = new liverelay;
	lr->opts = opts;
	return lr;
}

void liverelay_destroy(liverelay *lr)
{
	if (lr == nullptr)
		return;
	if (lr->follower.joinable()) {
		lr->follow_stop = true;
		ctrlevq_wake(lr->events);
		lr->follower.join();
	}
	// Clients still attached here would be a caller's bug; stop them anyway
	// rather than leave threads running over freed memory.
	std::vector<liverelay_client *> left;
	{
		std::lock_guard<std::mutex> g(lr->mu);
		left = lr->clients;
	}
	for (liverelay_client *c : left)
		liverelay_detach(lr, c);
	delete lr;
}

liverelay_client *liverelay_attach(liverelay *lr, liverelay_send_fn send, void *send_arg, const char *peer,
				   std::string *reason)
{
	auto c = std::make_unique<liverelay_client>();
	c->lr = lr;
	c->send = send;
	c->send_arg = send_arg;
	snprintf(c->peer, sizeof c->peer, "%s", peer != nullptr ? peer : "");
	{
		std::lock_guard<std::mutex> g(lr->mu);
		if (static_cast<int>(lr->clients.size()) >= lr->opts.max_clients) {
			char text[96];
			snprintf(text, sizeof text, "live view full: at most %d clients", lr->opts.max_clients);
			if (reason != nullptr)
				*reason = text;
			printf("[live] client(%s) refused, %d clients already\n", c->peer, lr->opts.max_clients);
			return nullptr;
		}
		cJSON *o = cJSON_CreateObject();
		cJSON_AddStringToObject(o, "type", "hello");
		cJSON_AddNumberToObject(o, "max_clients", lr->opts.max_clients);
		enqueue(lr, c.get(), text_frame(json_text(o)), true);
		if (lr->last_state)
			enqueue(lr, c.get(), lr->last_state, true);
		for (const frame_ptr &f : lr->history)
			enqueue(lr, c.get(), f, true);
		lr->clients.push_back(c.get());
		printf("[live] client(%s) attached, catching up %zu frames\n", c->peer, lr->history.size());
	}
	c->thread = std::thread(thread_live_send, c.get());
	return c.release();
}

void liverelay_detach(liverelay *lr, liverelay_client *c)
{
	if (lr == nullptr || c == nullptr)
		return;
	{
		std::lock_guard<std::mutex> g(lr->mu);
		c->stop = true;
		c->cv.notify_one();
		std::erase(lr->clients, c);
		lr->lost_past += c->lost;
	}
	if (c->thread.joinable())
		c->thread.join();
	printf("[live] client(%s) detached, %llu frames sent, %llu lost\n", c->peer,
	       static_cast<unsigned long long>(c->sent), static_cast<unsigned long long>(c->lost));
	delete c;
}

void liverelay_publish_state(liverelay *lr, const char *state, const char *busyfor, const char *msg, int64_t t_us)
{
	cJSON *o = cJSON_CreateObject();
	cJSON_AddStringToObject(o, "type", "state");
	cJSON_AddStringToObject(o, "state", utf8_clean(state != nullptr ? state : "").c_str());
	cJSON_AddStringToObject(o, "busyfor", utf8_clean(busyfor != nullptr ? busyfor : "").c_str());
	cJSON_AddStringToObject(o, "msg", utf8_clean(msg != nullptr ? msg : "").c_str());
	cJSON_AddNumberToObject(o, "t_us", static_cast<double>(t_us));
	frame_ptr f = text_frame(json_text(o));
	std::lock_guard<std::mutex> g(lr->mu);
	lr->last_state = f;
	publish(lr, f);
}

void liverelay_publish_points(liverelay *lr, const pts_hdr &h, const pts_point *pts, size_t n)
{
	auto f = std::make_shared<frame>();
	f->binary = true;
	f->droppable = true;
	std::lock_guard<std::mutex> g(lr->mu);
	// Encoded under the lock so that seq follows the order of publication.
	f->data = liverelay_encode_points(lr->points_seq++, lr->scan, h, pts, n);
	lr->points_frames++;
	if (f->data.size() <= lr->opts.history_bytes) {
		lr->history.push_back(f);
		lr->history_bytes += f->data.size();
		while (lr->history_bytes > lr->opts.history_bytes) {
			lr->history_bytes -= lr->history.front()->data.size();
			lr->history.pop_front();
		}
	}
	publish(lr, f);
}

void liverelay_begin_scan(liverelay *lr)
{
	std::lock_guard<std::mutex> g(lr->mu);
	lr->scan++;
	lr->history.clear();
	lr->history_bytes = 0;
}

void liverelay_end_scan(liverelay *lr)
{
	std::deque<frame_ptr> gone;
	{
		std::lock_guard<std::mutex> g(lr->mu);
		gone.swap(lr->history);
		lr->history_bytes = 0;
	}
	// Freed here, outside the lock (a frame still queued for a client lives on
	// until it is sent). A scan's frames are many small blocks spread over the
	// heap: the pages they leave free are handed back to the system, so that a
	// waiting station holds no more than it needs.
	gone.clear();
	(void)malloc_trim(0);
}

void liverelay_publish_image(liverelay *lr, const uint8_t *jpeg, size_t n)
{
	std::lock_guard<std::mutex> g(lr->mu);
	publish(lr, image_frame(lr->image_seq++, lr->scan, jpeg, n));
}

namespace {

void thread_live_follow(liverelay *lr)
{
	while (!lr->follow_stop.load()) {
		ctrlstate_event ev;
		if (!ctrlevq_pop(lr->events, &ev, 200))
			continue;
		const bool was = ev.old_state == STATE_SCAN || ev.old_state == STATE_WATCH;
		const bool is = ev.new_state == STATE_SCAN || ev.new_state == STATE_WATCH;
		if (is && ev.old_state != ev.new_state)
			liverelay_begin_scan(lr);
		else if (was && !is)
			liverelay_end_scan(lr);
		const char *name = ctrlstate_name(ev.new_state);
		liverelay_publish_state(lr, name != nullptr ? name : "", "", ev.msg, ev.now_us);
	}
}

} // namespace

int liverelay_follow(liverelay *lr, ctrlevq *q)
{
	if (lr->follower.joinable())
		return -EBUSY;
	lr->events = q;
	lr->follower = std::thread(thread_live_follow, lr);
	return 0;
}

void liverelay_tap(void *arg, const pkt_hdr &hdr, const uint8_t *payload, uint32_t len)
{
	auto *lr = static_cast<liverelay *>(arg);
	if (hdr.msg == PKT_MSG_PTS) {
		pts_hdr h;
		if (pkt_pts_decode(payload, len, &h) != 0)
			return;
		std::vector<pts_point> pts(h.count);
		for (size_t i = 0; i < pts.size(); i++) {
			if (pkt_pts_point_at(payload, len, i, &pts[i]) != 0)
				return;
		}
		liverelay_publish_points(lr, h, pts.data(), pts.size());
	} else if (hdr.msg == PKT_MSG_IMG) {
		img_hdr h;
		const uint8_t *jpeg = nullptr;
		if (pkt_img_decode(payload, len, &h, &jpeg) != 0 || jpeg == nullptr)
			return;
		liverelay_publish_image(lr, jpeg, len - IMG_HDR_SIZE);
	}
}

liverelay_stats liverelay_get_stats(liverelay *lr)
{
	liverelay_stats st;
	std::lock_guard<std::mutex> g(lr->mu);
	st.clients = static_cast<int>(lr->clients.size());
	st.points_frames = lr->points_frames;
	st.lost_frames = lr->lost_past;
	for (const liverelay_client *c : lr->clients)
		st.lost_frames += c->lost;
	return st;
}

namespace {

int ws_send(void *arg, bool binary, const void *data, size_t len)
{
	return webws_ws_send(static_cast<webws_ws_conn *>(arg), binary, data, len);
}

// The web front keeps no record of ours per connection, so the relay finds
// its client by the connection it writes to.
int ws_open(void *arg, webws_ws_conn *conn, const char *peer, std::string *reason)
{
	liverelay_client *c = liverelay_attach(static_cast<liverelay *>(arg), ws_send, conn, peer, reason);
	return c != nullptr ? 0 : 1013; // "try again later"
}

void ws_close(void *arg, webws_ws_conn *conn)
{
	auto *lr = static_cast<liverelay *>(arg);
	liverelay_client *c = nullptr;
	{
		std::lock_guard<std::mutex> g(lr->mu);
		for (liverelay_client *x : lr->clients) {
			if (x->send_arg == conn)
				c = x;
		}
	}
	liverelay_detach(lr, c);
}

} // namespace

const webws_ws_ops liverelay_ws_ops = {ws_open, ws_close};
