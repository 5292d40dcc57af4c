// The live relay: frame layout, a slow client losing whole frames without
// holding up anyone, the client limit, and the catch-up of a late client.
#include "liverelay.h"
#include "testnet.h"
#include "webws.h"

#include "base/byteio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A client double: records what it is sent; while `hold` is set, its sender
// waits (a browser that stopped reading).
struct fake_client {
	std::mutex mu;
	std::condition_variable cv;
	bool hold = false;
	bool fail = false;
	std::vector<std::string> texts;
	std::vector<std::vector<uint8_t>> binaries;

	static int send(void *arg, bool binary, const void *data, size_t len)
	{
		auto *f = static_cast<fake_client *>(arg);
		std::unique_lock<std::mutex> lk(f->mu);
		f->cv.wait(lk, [f] { return !f->hold; });
		if (f->fail)
			return -1;
		const auto *p = static_cast<const uint8_t *>(data);
		if (binary)
			f->binaries.emplace_back(p, p + len);
		else
			f->texts.emplace_back(reinterpret_cast<const char *>(p), len);
		f->cv.notify_all();
		return 0;
	}
	void release()
	{
		std::lock_guard<std::mutex> g(mu);
		hold = false;
		cv.notify_all();
	}
	template <class Pred> bool wait(Pred pred, std::chrono::milliseconds limit = 3000ms)
	{
		std::unique_lock<std::mutex> lk(mu);
		return cv.wait_for(lk, limit, [&] { return pred(*this); });
	}
};

// Frees the relay at the end of a test, also one that failed half-way: held
// clients are let go first, so that their senders can be joined.
struct relay_guard {
	liverelay *lr;
	std::vector<fake_client *> held;
	~relay_guard()
	{
		for (fake_client *f : held)
			f->release();
		liverelay_destroy(lr);
	}
};

uint32_t seq_of(const std::vector<uint8_t> &f) { return le_get32(f.data() + 4); }
uint32_t scan_of(const std::vector<uint8_t> &f) { return le_get32(f.data() + 8); }

std::vector<pts_point> some_points(size_t n)
{
	std::vector<pts_point> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = {static_cast<int32_t>(i), 2000, -1500, static_cast<uint32_t>(i * 3)};
	return v;
}

TEST(LiverelayEncode, HeaderAndPointsLittleEndianInMetres)
{
	pts_hdr h;
	h.scan = 99; // the lidar's sweep number is not passed on
	h.segm = 0x0506;
	h.arcsec = -3600;
	const pts_point pts[2] = {{1500, -250, 0, 0xAABBCCDD}, {-1, 2, 3, 4}};
	std::vector<uint8_t> f = liverelay_encode_points(77, 0x01020304, h, pts, 2);
	ASSERT_EQ(f.size(), LIVERELAY_HDR_SIZE + 2 * LIVERELAY_POINT_SIZE);
	EXPECT_EQ(f[0], LIVERELAY_KIND_POINTS);
	EXPECT_EQ(f[1], 1);
	EXPECT_EQ(le_get16(&f[2]), LIVERELAY_POINT_SIZE);
	EXPECT_EQ(le_get32(&f[4]), 77u);
	EXPECT_EQ(le_get32(&f[8]), 0x01020304u);
	EXPECT_EQ(le_get16(&f[12]), 0x0506);
	EXPECT_EQ(le_get16(&f[14]), 0);
	EXPECT_EQ(le_get32(&f[16]), 2u);
	EXPECT_EQ(le_geti32(&f[20]), -3600);
	const uint8_t *p = &f[LIVERELAY_HDR_SIZE];
	EXPECT_FLOAT_EQ(std::bit_cast<float>(le_get32(p)), 1.5f);
	EXPECT_FLOAT_EQ(std::bit_cast<float>(le_get32(p + 4)), -0.25f);
	EXPECT_FLOAT_EQ(std::bit_cast<float>(le_get32(p + 8)), 0.0f);
	EXPECT_EQ(le_get32(p + 12), 0xAABBCCDDu);
	EXPECT_FLOAT_EQ(std::bit_cast<float>(le_get32(p + 16)), -0.001f);
}

TEST(Liverelay, StalledClientLosesWholeFramesAndHoldsUpNobody)
{
	liverelay_opts o;
	o.client_queue_bytes = 8 * 1024;
	fake_client fast, slow;
	slow.hold = true;
	liverelay *lr = liverelay_create(o);
	relay_guard guard{lr, {&slow}};
	liverelay_client *cf = liverelay_attach(lr, fake_client::send, &fast, "fast", nullptr);
	liverelay_client *cs = liverelay_attach(lr, fake_client::send, &slow, "slow", nullptr);
	ASSERT_NE(cf, nullptr);
	ASSERT_NE(cs, nullptr);

	const std::vector<pts_point> pts = some_points(60); // ~1 KiB a frame
	pts_hdr h;
	h.scan = 1;
	const auto t0 = std::chrono::steady_clock::now();
	// At the pace of a reader that keeps up, which the stalled one must not slow.
	for (int i = 0; i < 100; i++) {
		h.segm = static_cast<uint16_t>(i);
		liverelay_publish_points(lr, h, pts.data(), pts.size());
		ASSERT_TRUE(fast.wait([i](fake_client &f) { return f.binaries.size() == static_cast<size_t>(i) + 1; }));
	}
	liverelay_publish_state(lr, "READY", "", "ready", 5);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);

	ASSERT_TRUE(fast.wait([](fake_client &f) { return f.texts.size() >= 2; }));
	for (size_t i = 0; i < fast.binaries.size(); i++)
		EXPECT_EQ(seq_of(fast.binaries[i]), i);

	const liverelay_stats mid = liverelay_get_stats(lr);
	EXPECT_EQ(mid.clients, 2);
	EXPECT_EQ(mid.points_frames, 100u);
	EXPECT_GT(mid.lost_frames, 80u); // the budget holds about 8 of them

	slow.release();
	// The state change was kept although points were dropped, and the client
	// is told how many frames it lost.
	ASSERT_TRUE(slow.wait([](fake_client &f) {
		for (const std::string &t : f.texts)
			if (t.find("\"type\":\"state\"") != std::string::npos)
				return true;
		return false;
	}));
	ASSERT_TRUE(slow.wait([&](fake_client &f) {
		for (const std::string &t : f.texts)
			if (t == "{\"type\":\"lost\",\"frames\":" + std::to_string(100 - f.binaries.size()) + "}")
				return true;
		return false;
	})) << slow.texts.back();
	// Whole frames in order: each one intact, the seq only ever grows.
	for (size_t i = 1; i < slow.binaries.size(); i++) {
		EXPECT_LT(seq_of(slow.binaries[i - 1]), seq_of(slow.binaries[i]));
		EXPECT_EQ(slow.binaries[i].size(), LIVERELAY_HDR_SIZE + 60 * LIVERELAY_POINT_SIZE);
	}
	liverelay_detach(lr, cf);
	liverelay_detach(lr, cs);
}

TEST(Liverelay, ClientLimitAndAFailedClient)
{
	liverelay_opts o;
	o.max_clients = 2;
	fake_client a, b, c;
	liverelay *lr = liverelay_create(o);
	relay_guard guard{lr, {}};
	b.fail = true;
	std::string why;
	liverelay_client *ca = liverelay_attach(lr, fake_client::send, &a, "a", &why);
	liverelay_client *cb = liverelay_attach(lr, fake_client::send, &b, "b", &why);
	ASSERT_NE(ca, nullptr);
	ASSERT_NE(cb, nullptr);
	EXPECT_EQ(liverelay_attach(lr, fake_client::send, &c, "c", &why), nullptr);
	EXPECT_EQ(why, "live view full: at most 2 clients");
	// A client that failed a write gets nothing more but keeps its place
	// until its connection ends.
	liverelay_publish_state(lr, "INIT", "", "init", 1);
	ASSERT_TRUE(a.wait([](fake_client &f) { return f.texts.size() == 2; }));
	EXPECT_EQ(liverelay_get_stats(lr).clients, 2);
	liverelay_detach(lr, cb);
	liverelay_client *cc = liverelay_attach(lr, fake_client::send, &c, "c", &why);
	EXPECT_NE(cc, nullptr);
	liverelay_detach(lr, ca);
	liverelay_detach(lr, cc);
}

TEST(Liverelay, LateClientCatchesUpOnTheCurrentScanOnly)
{
	const size_t frame_size = LIVERELAY_HDR_SIZE + 10 * LIVERELAY_POINT_SIZE;
	liverelay_opts o;
	o.history_bytes = 3 * frame_size;
	o.client_queue_bytes = frame_size; // less than the catch-up
	fake_client late;
	late.hold = true;
	liverelay *lr = liverelay_create(o);
	relay_guard guard{lr, {&late}};
	const std::vector<pts_point> pts = some_points(10);
	pts_hdr h;
	liverelay_begin_scan(lr);
	liverelay_publish_points(lr, h, pts.data(), pts.size());
	liverelay_begin_scan(lr); // a new scan: what came before is not caught up on
	liverelay_publish_state(lr, "SCAN", "", "scanning", 1);
	for (int i = 0; i < 5; i++)
		liverelay_publish_points(lr, h, pts.data(), pts.size());

	liverelay_client *c = liverelay_attach(lr, fake_client::send, &late, "late", nullptr);
	// The backlog does not count against the budget: a live frame behind it is kept.
	liverelay_publish_points(lr, h, pts.data(), pts.size());
	late.release();
	ASSERT_TRUE(late.wait([](fake_client &f) { return f.binaries.size() == 4; }));
	EXPECT_EQ(liverelay_get_stats(lr).lost_frames, 0u);
	ASSERT_EQ(late.texts.size(), 2u);
	EXPECT_NE(late.texts[0].find("\"type\":\"hello\""), std::string::npos);
	EXPECT_NE(late.texts[1].find("\"state\":\"SCAN\""), std::string::npos);
	// The newest three of scan 2 (the history's budget), then live frames follow on.
	EXPECT_EQ(scan_of(late.binaries[0]), 2u);
	EXPECT_EQ(seq_of(late.binaries[0]), 3u);
	EXPECT_EQ(seq_of(late.binaries[2]), 5u);
	EXPECT_EQ(seq_of(late.binaries[3]), 6u);
	liverelay_detach(lr, c);

	// Once the scan is over its frames are let go: a client after it gets none.
	liverelay_end_scan(lr);
	fake_client after;
	c = liverelay_attach(lr, fake_client::send, &after, "after", nullptr);
	// Anything caught up on would be queued before this state.
	liverelay_publish_state(lr, "READY", "", "", 2);
	ASSERT_TRUE(after.wait([](fake_client &f) { return f.texts.size() == 3; }));
	EXPECT_TRUE(after.binaries.empty());
	liverelay_detach(lr, c);
}

TEST(Liverelay, StreamPacketsAndTransitionsBecomeFrames)
{
	ctrlevq q;
	fake_client c;
	liverelay *lr = liverelay_create(liverelay_opts{});
	relay_guard guard{lr, {}};
	ASSERT_EQ(liverelay_follow(lr, &q), 0);
	liverelay_client *cl = liverelay_attach(lr, fake_client::send, &c, "c", nullptr);

	// A points payload as the stream carries it (after decompression).
	pts_hdr h;
	h.scan = 9;
	h.segm = 4;
	h.count = 2;
	std::vector<uint8_t> pts(PTS_HDR_SIZE + 2 * PTS_POINT_SIZE);
	pkt_pts_hdr_encode(&h, pts.data());
	const pts_point p0{1000, 2000, 3000, 7}, p1{-1000, 0, 500, 8};
	pkt_pts_point_encode(&p0, pts.data() + PTS_HDR_SIZE);
	pkt_pts_point_encode(&p1, pts.data() + PTS_HDR_SIZE + PTS_POINT_SIZE);
	pkt_hdr ph;
	ph.msg = PKT_MSG_PTS;
	liverelay_tap(lr, ph, pts.data(), static_cast<uint32_t>(pts.size()));
	liverelay_tap(lr, ph, pts.data(), static_cast<uint32_t>(pts.size() - 1)); // cut short: ignored

	img_hdr ih;
	ih.size = 3;
	std::vector<uint8_t> img(IMG_HDR_SIZE + 3);
	pkt_img_hdr_encode(&ih, img.data());
	img[IMG_HDR_SIZE] = 0xFF;
	img[IMG_HDR_SIZE + 1] = 0xD8;
	img[IMG_HDR_SIZE + 2] = 0xFF;
	ph.msg = PKT_MSG_IMG;
	liverelay_tap(lr, ph, img.data(), static_cast<uint32_t>(img.size()));

	ctrlstate_event ev{};
	ev.now_us = 42;
	ev.old_state = STATE_READY;
	ev.new_state = STATE_SCAN;
	snprintf(ev.msg, sizeof ev.msg, "scanning");
	ctrlevq_listener(&q, &ev);

	ASSERT_TRUE(c.wait([](fake_client &f) { return f.binaries.size() == 2 && f.texts.size() == 2; }));
	const std::vector<uint8_t> &f0 = c.binaries[0];
	EXPECT_EQ(f0, liverelay_encode_points(0, 0, h, std::vector<pts_point>{p0, p1}.data(), 2));
	const std::vector<uint8_t> &f1 = c.binaries[1];
	ASSERT_EQ(f1.size(), LIVERELAY_HDR_SIZE + 3);
	EXPECT_EQ(f1[0], LIVERELAY_KIND_IMAGE);
	EXPECT_EQ(le_get32(&f1[16]), 3u);
	EXPECT_EQ(f1[LIVERELAY_HDR_SIZE + 1], 0xD8);
	EXPECT_EQ(c.texts[1], "{\"type\":\"state\",\"state\":\"SCAN\",\"busyfor\":\"\",\"msg\":\"scanning\",\"t_us\":42}");
	// Entering SCAN began the station's scan 1.
	ph.msg = PKT_MSG_PTS;
	liverelay_tap(lr, ph, pts.data(), static_cast<uint32_t>(pts.size()));
	ASSERT_TRUE(c.wait([](fake_client &f) { return f.binaries.size() == 3; }));
	EXPECT_EQ(scan_of(c.binaries[2]), 1u);
	liverelay_detach(lr, cl);
}

// A browser closes the socket on a text frame that is not UTF-8, so a message
// carrying a peer's bytes must not cost the page its live view.
TEST(Liverelay, StateTextsAreSentAsValidUtf8)
{
	static const struct {
		const char *msg, *sent;
	} cases[] = {
		{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82"},
		{"bad \xFF\xFE end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
		{"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
		{"overlong \xC0\xAF \xE0\x80\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
		{"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
		{"beyond \xF4\x90\x80\x80", "beyond \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
	};
	fake_client c;
	liverelay *lr = liverelay_create(liverelay_opts{});
	relay_guard guard{lr, {}};
	liverelay_client *cl = liverelay_attach(lr, fake_client::send, &c, "c", nullptr);
	for (const auto &tc : cases)
		liverelay_publish_state(lr, "ERROR", "", tc.msg, 1);
	ASSERT_TRUE(c.wait([](fake_client &f) { return f.texts.size() == 1 + std::size(cases); }));
	for (size_t i = 0; i < std::size(cases); i++) {
		SCOPED_TRACE(cases[i].msg);
		EXPECT_EQ(c.texts[1 + i], std::string("{\"type\":\"state\",\"state\":\"ERROR\",\"busyfor\":\"\",\"msg\":\"") +
						  cases[i].sent + "\",\"t_us\":1}");
	}
	liverelay_detach(lr, cl);
}

TEST(LiverelayWeb, LiveSocketsBesideTheApiSocketAndTheOneTooMany)
{
	webws_svr *svr = webws_svr_create_with_http("http://127.0.0.1:0/ws", nullptr, nullptr);
	ASSERT_NE(svr, nullptr);
	liverelay *lr = liverelay_create(liverelay_opts{});
	webws_svr_set_direct_ws(svr, "/live", &liverelay_ws_ops, lr);
	const int port = webws_svr_port(svr);

	// Nobody polls: the live path is served by the library's threads alone.
	int fds[4];
	for (int &fd : fds) {
		fd = ws_connect(port, "/live");
		ASSERT_GE(fd, 0);
		ws_message m;
		ASSERT_TRUE(ws_read_message(fd, &m));
		EXPECT_EQ(m.opcode, 1);
		EXPECT_EQ(m.payload, "{\"type\":\"hello\",\"max_clients\":4}");
	}
	int extra = ws_connect(port, "/live");
	ASSERT_GE(extra, 0);
	ws_message m;
	ASSERT_TRUE(ws_read_message(extra, &m));
	EXPECT_EQ(m.opcode, 8);
	ASSERT_GE(m.payload.size(), 2u);
	EXPECT_EQ((static_cast<uint8_t>(m.payload[0]) << 8) | static_cast<uint8_t>(m.payload[1]), 1013);
	EXPECT_EQ(m.payload.substr(2), "live view full: at most 4 clients");
	close(extra);

	const std::vector<pts_point> pts = some_points(100);
	pts_hdr h;
	h.scan = 3;
	liverelay_publish_points(lr, h, pts.data(), pts.size());
	for (int fd : fds) {
		ASSERT_TRUE(ws_read_message(fd, &m));
		EXPECT_EQ(m.opcode, 2);
		EXPECT_EQ(m.payload.size(), LIVERELAY_HDR_SIZE + 100 * LIVERELAY_POINT_SIZE);
	}
	close(fds[0]);
	for (int i = 0; i < 100 && liverelay_get_stats(lr).clients != 3; i++)
		std::this_thread::sleep_for(20ms);
	EXPECT_EQ(liverelay_get_stats(lr).clients, 3);

	// Server close ends the remaining clients; the relay is empty afterwards.
	webws_svr_close(svr);
	EXPECT_EQ(liverelay_get_stats(lr).clients, 0);
	for (int i = 1; i < 4; i++)
		close(fds[i]);
	liverelay_destroy(lr);
}

} // namespace
