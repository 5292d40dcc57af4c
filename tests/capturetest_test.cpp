// capturetest: ageing, matching and output texts, the writer, and the program
// run on a bench double (encoder and camera feeds through the device shim, a
// lidar on the loopback) whose head stands at a known angle.
#include "capture.h"
#include "capwriter.h"

#include "devsim_preload.h"
#include "headangle.h"
#include "sercmd/sercmd.h"
#include "simrun.h"
#include "testnet.h"
#include "testproc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <sstream>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Records

segm_ptr segment(uint32_t first_idx, int32_t step_arcsec, const std::vector<lidar_point> &pts, int32_t arcsec)
{
	// The segment's first beam angle is derived from its index: first_idx 100 with step 600 gives
	// −162000 + 60000 = −102000 arcsec, −28.333 degrees. Printed beam angles are this minus 45, so
	// −73.333333.
	segm_ptr s(rec_segm_alloc(static_cast<uint32_t>(pts.size())));
	s->first_idx = first_idx;
	s->step_arcsec = step_arcsec;
	s->start_arcsec = -162000 + step_arcsec * static_cast<int32_t>(first_idx);
	s->arcsec = arcsec;
	for (size_t i = 0; i < pts.size(); i++)
		s->pts[i] = pts[i];
	return s;
}

TEST(CapturetestText, PointLines)
{
	// Each line holds: index, beam angle (deg), range (m from mm), head angle (deg), x, y, z (m)
	// and attr. For head 90 and beam −73.333: x = cos b · sin h = 0.287, y = −cos b · cos h =
	// −0.000, z = sin b = −0.958.
	struct {
		const char *name;
		uint32_t first_idx;
		int32_t step;
		lidar_point pt;
		int32_t arcsec;
		const char *line;
	} cases[] = {
		{"first point of a segment", 100, 600, {1000, 7}, 324000,
		 "0100 -73.333333 1.000 90.000000 0.287 -0.000 -0.958 7\n"},
		{"beam angle 0, head 90 degrees", 540, 600, {5000, 1}, 324000,
		 "0540 0.000000 5.000 90.000000 5.000 -0.000 0.000 1\n"},
		{"head 45 degrees", 540, 600, {5000, 1}, 162000, "0540 0.000000 5.000 45.000000 3.536 -3.536 0.000 1\n"},
		{"head 0", 100, 600, {1000, 7}, 0, "0100 -73.333333 1.000 0.000000 0.000 -0.287 -0.958 7\n"},
		{"head -90", 7, 600, {1234, 3}, -324000, "0007 -88.833333 1.234 -90.000000 -0.025 -0.000 -1.234 3\n"},
		{"no return: no line", 100, 600, {0, 7}, 324000, ""},
	};
	for (const auto &c : cases) {
		segm_ptr s = segment(c.first_idx, c.step, {c.pt}, c.arcsec);
		EXPECT_EQ(capture_point_line(s.get(), 0), c.line) << c.name;
	}
	// Later points step through the beam angle.
	segm_ptr s = segment(100, 600, {{1000, 7}, {2500, 8}}, 324000);
	// Index 101 is one step of 600 arcsec, a sixth of a degree, later: −73.166667. Then 2.5 ·
	// cos(−73.1667°) = 0.724.
	EXPECT_EQ(capture_point_line(s.get(), 1), "0101 -73.166667 2.500 90.000000 0.724 -0.000 -2.393 8\n");
	// The angle's sum is a 32-bit one: it wraps rather than overflowing.
	s = segment(0, 0, {{1, 0}, {1, 0}}, 0);
	// INT32_MAX + 1 wraps to −2147483648 arcsec. Divided by 3600 that is −596523.235556 degrees,
	// and minus 45 it gives −596568.235556.
	s->start_arcsec = INT32_MAX;
	s->step_arcsec = 1;
	EXPECT_NE(capture_point_line(s.get(), 1).find(" -596568.235556 "), std::string::npos)
		<< capture_point_line(s.get(), 1);
}

// The time is printed as seconds with six decimals and the head angle in degrees with four: 324000
// arcsec is 90.0000, and −1 arcsec (−0.000278°) rounds to −0.0003.
TEST(CapturetestText, JpegNames)
{
	cam_ptr f(rec_cam_alloc(1));
	f->ts_us = 1234567890;
	f->arcsec = 324000;
	EXPECT_EQ(capture_jpeg_name(f.get()), "1234.567890_90.0000.jpg");
	f->ts_us = 5000001;
	f->arcsec = -1;
	EXPECT_EQ(capture_jpeg_name(f.get()), "5.000001_-0.0003.jpg");
}

// ---------------------------------------------------------------------------
// Ageing, matching and the encoder history

constexpr uint32_t SPR = 51200;
// Segments carry realtime stamps and frames monotonic ones. Adding this offset to segment times
// puts both on one timeline in the tests.
constexpr int64_t REAL_OFF = 1700000000000000; // realtime minus monotonic, µs

// With report_us left at 0, the report time is taken to be the step time.
void add_step(capture_state *st, int64_t mono_us, uint32_t millisteps, int64_t report_us = 0)
{
	enc_rec *r = rec_enc_alloc();
	r->step_mono_us = static_cast<uint64_t>(mono_us);
	r->step_real_us = mono_us + REAL_OFF;
	r->report_us = report_us ? report_us : mono_us;
	r->millisteps = millisteps;
	lq_append(&st->history, qnode_of(r));
}

// Frees whatever the matcher queued, so a failed assertion does not leak records.
struct queues {
	shared_queue lidar, cam;
	~queues()
	{
		while (auto *s = sq_pop<lidar_segm>(&lidar))
			rec_segm_free(s);
		while (auto *f = sq_pop<cam_frame>(&cam))
			rec_cam_free(f);
	}
};

// Segments wait with realtime stamps and frames with monotonic ones, matching what capture_match
// and capture_drop_stale are given.
struct state_guard {
	capture_state st;
	state_guard() { st.steps_per_revolution = SPR; }
	~state_guard() { capture_state_clear(&st); }
	void add_segm(int64_t real_us)
	{
		lidar_segm *s = rec_segm_alloc(0);
		s->ts_us = static_cast<uint64_t>(real_us);
		lq_append(&st.lidar_wait, qnode_of(s));
	}
	void add_frame(int64_t mono_us)
	{
		cam_frame *f = rec_cam_alloc(1);
		f->ts_us = mono_us;
		lq_append(&st.cam_wait, qnode_of(f));
	}
};

TEST(CapturetestMatch, HeadAngleAtTheRecordsInstant)
{
	state_guard g;
	// 12 800 000 millisteps is a quarter turn; 1000 more over 2 ms.
	add_step(&g.st, 1000000, 12800000);
	add_step(&g.st, 1002000, 12801000);
	g.add_frame(1001000);                 // half-way: 12 800 500
	g.add_segm(1000500 + REAL_OFF);       // a quarter of the way: 12 800 250
	g.add_frame(999000);                  // before the history: no angle
	g.add_segm(1003000 + REAL_OFF);       // after the last step: no angle

	queues q;
	// Nothing is matched before it is 180 ms old.
	capture_match(&g.st, 999000 + 180000 + REAL_OFF, 1001000 + 179999, &q.lidar, &q.cam);
	EXPECT_EQ(q.cam.count.load() + q.lidar.count.load(), 0);

	// Now every record is old enough. Those outside the history are counted as mismatched but not
	// queued, so each queue gets exactly one record and both waiting lists empty.
	capture_match(&g.st, 1003000 + 180000 + REAL_OFF, 1003000 + 180000, &q.lidar, &q.cam);
	auto *f = sq_pop<cam_frame>(&q.cam);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->match_state, REC_MATCHED);
	EXPECT_EQ(f->millisteps, 12800500);
	EXPECT_EQ(f->arcsec, calc_arcsec(12800500, SPR, 0));
	rec_cam_free(f);
	auto *s = sq_pop<lidar_segm>(&q.lidar);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->millisteps, 12800250);
	// At 51200 steps per turn one step is 25.3125 arcsec. A quarter step, 250 millisteps, adds
	// 6.33, which gives 6 whole arcsec on top of 324000.
	EXPECT_EQ(s->arcsec, 324006) << "90 degrees plus 250 millisteps";
	rec_segm_free(s);
	EXPECT_EQ(sq_pop<lidar_segm>(&q.lidar), nullptr);
	EXPECT_EQ(sq_pop<cam_frame>(&q.cam), nullptr);

	const capture_counters &c = g.st.cnt;
	EXPECT_EQ(c.cam_matched, 1u);
	EXPECT_EQ(c.cam_mismatched, 1u);
	EXPECT_EQ(c.lidar_matched, 1u);
	EXPECT_EQ(c.lidar_mismatched, 1u);
	EXPECT_EQ(g.st.lidar_wait.count + g.st.cam_wait.count, 0);
}

// Records older than 500 ms are dropped from the front of each list. So are
// records as far in the future: after the realtime clock stepped back, segments
// stamped before the step would never age, never match and block the list
// behind them (sensorhub treats them alike).
TEST(CapturetestMatch, StaleRecordsAreDroppedAndCounted)
{
	const struct {
		const char *name;
		// The kept offsets sit exactly on the 500 ms bound, so the bound itself is kept in both
		// directions.
		int64_t dropped, kept; // offsets from now, µs
	} cases[] = {
		{"old", -500001, -500000},
		{"from the future", 500001, 500000},
		{"from a clock stepped back by 10 s", 10000000, 500000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		state_guard g;
		const int64_t now = 20000000;
		add_step(&g.st, now + c.dropped, 1000, now + c.dropped);
		add_step(&g.st, now + c.kept, 2000, now + c.kept);
		g.add_segm(now + c.dropped + REAL_OFF);
		g.add_segm(now + c.kept + REAL_OFF);
		g.add_frame(now + c.dropped);
		g.add_frame(now - 10);
		// Realtime "now" applies to the segments and monotonic "now" to the history and frames.
		capture_drop_stale(&g.st, now + REAL_OFF, now);
		EXPECT_EQ(g.st.history.count, 1);
		EXPECT_EQ(g.st.lidar_wait.count, 1);
		EXPECT_EQ(g.st.cam_wait.count, 1);
		EXPECT_EQ(g.st.cnt.lidar_dropped, 1u);
		EXPECT_EQ(g.st.cnt.cam_dropped, 1u);
	}
}

TEST(CapturetestMatch, EncoderFreshness)
{
	state_guard g;
	EXPECT_FALSE(capture_encoder_fresh(&g.st, 1000000)) << "empty history";
	add_step(&g.st, 500000, 1000, 900001);
	// Freshness goes by report time, not step time: 1000000 − 900001 = 99999 µs is fresh, while
	// exactly 100000 is not.
	EXPECT_TRUE(capture_encoder_fresh(&g.st, 1000000)) << "reported 99 999 µs ago";
	EXPECT_FALSE(capture_encoder_fresh(&g.st, 1000001)) << "100 000 µs ago";
}

encoder_event event(uint64_t step_mono_us, uint32_t step, int8_t dir = 0, uint8_t log = 0, uint32_t mark = 0)
{
	encoder_event e{};
	e.dir = dir;
	e.log_flag = log;
	// Nanosecond fields are built from microseconds. The mark is in millisteps, so 12345 becomes
	// zero_steps 12.345.
	e.report_ns = step_mono_us * 1000;
	e.step = step;
	e.step_mono_ns = step_mono_us * 1000;
	e.step_real_ns = static_cast<int64_t>(step_mono_us * 1000) + REAL_OFF * 1000;
	e.event_millisteps = mark;
	return e;
}

TEST(CapturetestMatch, LoggedEventsMoveTheZero)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *out = open_memstream(&buf, &len);
	state_guard g;
	auto take = [&](const encoder_event &e) { capture_take_event(&g.st, &e, out); };
	take(event(1000, 10));
	take(event(2000, 11, 1, 1, 12345));
	EXPECT_DOUBLE_EQ(g.st.zero_steps, 12.345);
	// Only a logged event with dir > 0 moves the zero; dir −1 and 0 are logged as ignored.
	take(event(3000, 12, -1, 1, 99000));
	take(event(4000, 13, 0, 1, 98000));
	EXPECT_DOUBLE_EQ(g.st.zero_steps, 12.345) << "ignored events keep the zero";
	// A repeated report (no new step) only refreshes the last record.
	encoder_event again = event(4000, 13, 1, 1, 777000);
	again.report_ns = 9000000;
	take(again);
	EXPECT_DOUBLE_EQ(g.st.zero_steps, 12.345);
	EXPECT_EQ(g.st.history.count, 4);
	// history.last addresses the last node's next link, as the queue tests show, and the cast
	// takes that address as the node itself.
	auto *last = qrecord<enc_rec>(reinterpret_cast<qnode *>(g.st.history.last));
	EXPECT_EQ(last->report_us, 9000);
	EXPECT_EQ(last->millisteps, 13000u);
	fclose(out);
	EXPECT_EQ(std::string(buf, len), "recv and use event steps=12.345 dir=1\n"
					 "recv and ignore event steps=99.000 dir=-1\n"
					 "recv and ignore event steps=98.000 dir=0\n");
	free(buf);
}

// ---------------------------------------------------------------------------
// Writer

struct writer_fixture {
	test_dir dir;
	char *log_buf = nullptr, *err_buf = nullptr;
	size_t log_len = 0, err_len = 0;
	shared_queue lidar, cam;
	std::atomic<int> stop{0};
	capwriter w;
	// points_path lets a test point points.txt at /dev/full. log and err are memory streams so
	// that the exact text written can be compared.
	explicit writer_fixture(const std::string &points_path = "")
	{
		w.points = fopen(points_path.empty() ? dir.file("points.txt").c_str() : points_path.c_str(), "w");
		w.lidar_out = &lidar;
		w.cam_out = &cam;
		w.stop = &stop;
		w.dir = dir.path().c_str();
		w.log = open_memstream(&log_buf, &log_len);
		w.err = open_memstream(&err_buf, &err_len);
	}
	~writer_fixture()
	{
		if (w.points)
			fclose(w.points);
		fclose(w.log);
		fclose(w.err);
		free(log_buf);
		free(err_buf);
	}
	std::string log()
	{
		// open_memstream updates buf and len only on fflush or fclose.
		fflush(w.log);
		return std::string(log_buf, log_len);
	}
	std::string err()
	{
		fflush(w.err);
		return std::string(err_buf, err_len);
	}
};

cam_frame *frame(int64_t ts_us, int32_t arcsec, const std::string &data)
{
	cam_frame *f = rec_cam_alloc(static_cast<uint32_t>(data.size()));
	f->ts_us = ts_us;
	f->arcsec = arcsec;
	memcpy(f->data, data.data(), data.size());
	return f;
}

TEST(CapturetestWriter, DrainsBothQueuesBeforeItEnds)
{
	writer_fixture f;
	for (int i = 0; i < 3; i++)
		sq_append(&f.lidar, qnode_of(segment(540, 600, {{5000, 1}, {0, 2}}, 324000).release()));
	sq_append(&f.cam, qnode_of(frame(2000000, 324000, "\xff\xd8jpeg\xff\xd9")));
	sq_append(&f.cam, qnode_of(frame(3000000, -1800, "second")));
	// stop is set before the writer runs: it must still write every queued record before it ends.
	// Each segment's second point has no return, so three lines come out, not six.
	f.stop = 1;
	thread_write_txt(&f.w);
	fflush(f.w.points);
	const std::string line = "0540 0.000000 5.000 90.000000 5.000 -0.000 0.000 1\n";
	EXPECT_EQ(read_file(f.dir.file("points.txt")), line + line + line);
	EXPECT_EQ(read_file(f.dir.file("2.000000_90.0000.jpg")), "\xff\xd8jpeg\xff\xd9");
	// −1800 arcsec is −0.5 degrees.
	EXPECT_EQ(read_file(f.dir.file("3.000000_-0.5000.jpg")), "second");
	EXPECT_EQ(f.log(), "thread enter\nsave jpg: 2.000000_90.0000.jpg\nsave jpg: 3.000000_-0.5000.jpg\n"
			   "thread process all lidar data done!\nthread exit!\n");
	EXPECT_EQ(f.err(), "");
	EXPECT_FALSE(f.w.failed);
}

TEST(CapturetestWriter, AbandonedWriterEndsWithoutItsClosingLines)
{
	writer_fixture f;
	// Unlike stop = 1, the abandon value ends the writer at once, without its closing log lines.
	f.stop = CAPWRITER_ABANDON;
	thread_write_txt(&f.w);
	EXPECT_EQ(f.log(), "thread enter\n");
	EXPECT_EQ(f.err(), "");
}

TEST(CapturetestWriter, WriteErrorsReportedOnceAndFail)
{
	writer_fixture f("/dev/full");
	ASSERT_NE(f.w.points, nullptr);
	// Writes to /dev/full fail with ENOSPC. 900 points overrun stdio's buffer, yet one error line
	// per file kind is reported and later failures stay silent.
	std::vector<lidar_point> many(300, lidar_point{1000, 1});
	for (int i = 0; i < 3; i++)
		capwriter_segm(&f.w, segment(0, 600, many, 0).release());
	// JPEG files in a directory that is not there.
	const std::string missing = f.dir.file("missing");
	f.w.dir = missing.c_str();
	capwriter_frame(&f.w, frame(1000000, 0, "a"));
	capwriter_frame(&f.w, frame(2000000, 0, "b"));
	EXPECT_EQ(f.err(), "write points.txt: No space left on device\n"
			   "write 1.000000_0.0000.jpg: No such file or directory\n");
	EXPECT_EQ(f.log(), "");
	EXPECT_TRUE(f.w.failed);
}

// ---------------------------------------------------------------------------
// The program on a bench double

int64_t clock_ns(clockid_t id)
{
	struct timespec ts;
	clock_gettime(id, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void put_le(bytes &b, size_t off, uint64_t v, int n)
{
	for (int i = 0; i < n; i++)
		b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

void put_be16(bytes &b, size_t off, uint16_t v)
{
	b[off] = static_cast<uint8_t>(v >> 8);
	b[off + 1] = static_cast<uint8_t>(v);
}

// A point-data frame of the lidar; step in 1/10000 degree.
bytes lidar_frame(uint16_t first_idx, const std::vector<std::pair<uint16_t, uint16_t>> &pts, uint16_t step = 1667)
{
	const size_t n = pts.size();
	bytes f(33 + 4 * n, 0);
	for (int i = 0; i < 4; i++)
		f[static_cast<size_t>(i)] = 0x02;
	put_be16(f, 4, static_cast<uint16_t>(f.size()));
	f[6] = 0x12;
	f[7] = 0x32;
	put_be16(f, 9, 1); // scan
	f[11] = 0;         // segment
	put_be16(f, 14, step);
	put_be16(f, 18, first_idx);
	put_be16(f, 20, static_cast<uint16_t>(n));
	for (size_t i = 0; i < n; i++) {
		put_be16(f, 22 + 4 * i, pts[i].first);
		put_be16(f, 24 + 4 * i, pts[i].second);
	}
	uint8_t sum = 0;
	for (size_t i = 0; i + 1 < f.size(); i++)
		sum = static_cast<uint8_t>(sum + f[i]);
	f.back() = sum;
	return f;
}

int unix_listener(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un a = {};
	a.sun_family = AF_UNIX;
	snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
	// Returns −1 on failure, which bench::ready reports.
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

int tcp_listener(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int one = 1;
	// SO_REUSEADDR lets the port from free_tcp_port be bound even if a recent socket on it lingers
	// in TIME_WAIT.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bool send_all(int fd, const bytes &b)
{
	size_t off = 0;
	while (off < b.size()) {
		// MSG_NOSIGNAL turns a write to a closed peer into a false return instead of SIGPIPE.
		ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		off += static_cast<size_t>(n);
	}
	return true;
}

// Encoder, camera and lidar of a bench whose head stands still at `position`
// steps: the encoder driver reports a step of that position every 5 ms, so
// every record in between gets exactly that position.
class bench {
public:
	struct config {
		uint32_t position = 12800; // a quarter turn of 51200 steps
		uint16_t storages_count = 0;
		uint32_t storages_value = 0;
		uint32_t storages_age_s = 0;
		bool camera = true;
		bool events = true;
	};

	bench(const test_dir &dir, const config &c) : cfg_(c)
	{
		enc_path_ = dir.file("enc.sock");
		cam_path_ = dir.file("cam.sock");
		enc_l_ = unix_listener(enc_path_);
		if (cfg_.camera)
			cam_l_ = unix_listener(cam_path_);
		lidar_port_ = free_tcp_port();
		lidar_l_ = tcp_listener(lidar_port_);
		// The thread starts only after every listener exists, since run reads their descriptors
		// without a lock.
		thread_ = std::thread([this] { run(); });
	}
	~bench()
	{
		// The thread is joined before any descriptor is closed, so run never touches a closed one.
		stop_ = true;
		thread_.join();
		for (int fd : {enc_l_, cam_l_, lidar_l_, enc_, cam_, lidar_})
			if (fd >= 0)
				close(fd);
	}
	bool ready() const { return enc_l_ >= 0 && lidar_l_ >= 0 && (!cfg_.camera || cam_l_ >= 0); }
	int lidar_port() const { return lidar_port_; }
	std::vector<std::string> env() const
	{
		// Order matters: FailuresEndWith255 replaces env[1] to point the encoder at a missing
		// socket.
		return {"LD_PRELOAD=" + devsim_preload_value(lib_path("libdevsim.so")), "DEVSIM_ENCODER=" + enc_path_,
			"DEVSIM_CAMERA=" + cam_path_};
	}
	// The lidar connection with its stream-on command received.
	bool lidar_streaming(int timeout_ms = 5000)
	{
		return wait_until([&] { return streaming_.load(); }, timeout_ms);
	}
	bool send_lidar(const bytes &b)
	{
		// lidar_ is set under lock_ in run, so this never sends on a half-assigned descriptor.
		std::lock_guard<std::mutex> lk(lock_);
		return lidar_ >= 0 && send_all(lidar_, b);
	}
	// One camera frame captured at monotonic `ts_us`.
	bool send_frame(const bytes &jpeg, int64_t ts_us)
	{
		if (!wait_until([&] { return cam_ready_.load(); }, 5000))
			return false;
		// Frame header: jpeg size little-endian in 4 bytes at 0, then the capture time in µs in 8
		// bytes at 8.
		bytes hdr(16, 0);
		put_le(hdr, 0, jpeg.size(), 4);
		put_le(hdr, 8, static_cast<uint64_t>(ts_us), 8);
		std::lock_guard<std::mutex> lk(lock_);
		return send_all(cam_, hdr) && send_all(cam_, jpeg);
	}
	// A logged event (a new step): dir > 0 "use", else "ignore".
	void mark(int8_t dir, uint32_t millisteps)
	{
		std::lock_guard<std::mutex> lk(lock_);
		marks_.push_back({dir, millisteps});
	}

private:
	bytes event(int8_t dir, uint8_t log, uint32_t mark)
	{
		// dir at 4 and log flag at 5; monotonic ns at 8 and 24; the still position at 20; realtime
		// ns at 32; the mark at 52.
		bytes e(69, 0xEE); // the bytes the station does not read are noise
		const int64_t mono = clock_ns(CLOCK_MONOTONIC), real = clock_ns(CLOCK_REALTIME);
		e[4] = static_cast<uint8_t>(dir);
		e[5] = log;
		e[6] = e[7] = 0;
		put_le(e, 8, static_cast<uint64_t>(mono), 8);
		put_le(e, 16, 0, 4);
		put_le(e, 20, cfg_.position, 4);
		put_le(e, 24, static_cast<uint64_t>(mono), 8);
		put_le(e, 32, static_cast<uint64_t>(real), 8);
		put_le(e, 52, mark, 4);
		return e;
	}
	int accept_on(int lfd)
	{
		struct pollfd p = {lfd, POLLIN, 0};
		// A zero poll timeout keeps run from blocking on a listener that has no client yet.
		if (lfd < 0 || poll(&p, 1, 0) <= 0)
			return -1;
		return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
	}
	void run()
	{
		while (!stop_) {
			test_sleep_ms(5);
			if (enc_ < 0 && (enc_ = accept_on(enc_l_)) >= 0) {
				// These are the fields the program prints under "encoder config": 51200 steps,
				// 1024 pulses, 50 steps per period, 5 ms reports, then the stored count and value.
				bytes c(20, 0);
				put_le(c, 0, 51200, 4);
				put_le(c, 4, 1024, 2);
				put_le(c, 6, 50, 2);
				put_le(c, 8, 5, 2);
				put_le(c, 10, cfg_.storages_count, 2);
				put_le(c, 12, cfg_.storages_value, 4);
				// The stored time is now minus age in whole monotonic seconds, so the program can
				// see 10 or 11 seconds, which RestoresTheDriversStoredAlignment accepts.
				put_le(c, 16, static_cast<uint64_t>(clock_ns(CLOCK_MONOTONIC) / 1000000000 - cfg_.storages_age_s),
				       4);
				send_all(enc_, c);
			}
			if (cam_ < 0 && (cam_ = accept_on(cam_l_)) >= 0)
				cam_ready_ = true;
			if (lidar_ < 0) {
				int fd = accept_on(lidar_l_);
				if (fd >= 0) {
					std::lock_guard<std::mutex> lk(lock_);
					lidar_ = fd;
				}
			}
			if (lidar_ >= 0 && !streaming_) {
				// The stream-on command, then frames may flow.
				struct pollfd p = {lidar_, POLLIN, 0};
				if (poll(&p, 1, 0) > 0) {
					uint8_t cmd[16];
					ssize_t n = recv(lidar_, cmd, sizeof cmd, 0);
					// Only a 10-byte message with these bytes at 6 and 7 counts. Any other read
					// leaves streaming off, and the next round tries again.
					streaming_ = n == 10 && cmd[6] == 0x02 && cmd[7] == 0x31;
				}
			}
			// One event every round. A queued mark goes out with log flag 1 and its millisteps,
			// oldest first; otherwise flag 0 and mark 0.
			if (enc_ >= 0 && cfg_.events) {
				std::pair<int8_t, uint32_t> m{0, 0};
				bool marked = false;
				{
					std::lock_guard<std::mutex> lk(lock_);
					if (!marks_.empty()) {
						m = marks_.front();
						marks_.pop_front();
						marked = true;
					}
				}
				send_all(enc_, event(m.first, marked ? 1 : 0, m.second));
			}
		}
	}

	config cfg_;
	std::string enc_path_, cam_path_;
	int enc_l_ = -1, cam_l_ = -1, lidar_l_ = -1;
	int enc_ = -1, cam_ = -1, lidar_ = -1;
	int lidar_port_ = 0;
	std::atomic<bool> stop_{false}, cam_ready_{false}, streaming_{false};
	std::mutex lock_;
	std::deque<std::pair<int8_t, uint32_t>> marks_;
	std::thread thread_;
};

class CapturetestRun : public ::testing::Test {
protected:
	void start_with(const bench::config &c)
	{
		bench_ = std::make_unique<bench>(dir_, c);
		ASSERT_TRUE(bench_->ready());
		// The lidar address and port are the program's arguments, and dir_ serves as both the
		// shim's directory and the run directory.
		ASSERT_TRUE(proc_.start({bin_path("capturetest"), "127.0.0.1", std::to_string(bench_->lidar_port())},
					bench_->env(), dir_.path(), "capturetest", dir_.path()));
		ASSERT_TRUE(bench_->lidar_streaming()) << proc_.out() << proc_.err();
	}
	std::string points() { return read_file(dir_.file("points.txt")); }
	// Waits for a line in "points.txt".
	bool wait_points(const std::string &line, int timeout_ms = 5000)
	{
		return wait_until([&] { return points().find(line) != std::string::npos; }, timeout_ms);
	}
	int stop()
	{
		proc_.signal(SIGINT);
		// Returns the exit code, waiting up to 20 s for the writer to drain.
		return proc_.wait_exit(20000);
	}

	test_dir dir_;
	std::unique_ptr<bench> bench_;
	test_proc proc_;
};

TEST_F(CapturetestRun, PointsImagesAndTheZeroOfUseEvents)
{
	start_with({});
	const std::string out = proc_.out();
	EXPECT_EQ(out.rfind("version: ", 0), 0u);
	EXPECT_NE(out.find("encoder config:\n    steps_per_revolution=51200\n    pulses_per_revolution=1024\n"
			   "    steps_per_period=50\n    report_interval_ms=5\n    storages_count=0\n"
			   "using lidar ip=127.0.0.1:" +
			   std::to_string(bench_->lidar_port()) + "\n"),
		  std::string::npos)
		<< out;

	// At a quarter turn from the zero: head angle 90 degrees.
	ASSERT_TRUE(bench_->send_lidar(lidar_frame(100, {{1000, 7}, {0, 9}, {2500, 8}})));
	ASSERT_TRUE(bench_->send_lidar(lidar_frame(540, {{5000, 1}})));
	const std::string jpeg = "\xff\xd8 a camera frame \xff\xd9";
	const int64_t ts = clock_ns(CLOCK_MONOTONIC) / 1000;
	ASSERT_TRUE(bench_->send_frame(bytes(jpeg.begin(), jpeg.end()), ts));
	char name[64];
	snprintf(name, sizeof name, "%.6lf_90.0000.jpg", ts * 1e-6);
	ASSERT_TRUE(proc_.wait_for(std::string("save jpg: ") + name + "\n", 5000)) << proc_.out() << proc_.err();
	EXPECT_EQ(read_file(dir_.file(name)), jpeg);
	char cam_line[96];
	snprintf(cam_line, sizeof cam_line, "camera: %.6lf, width=3840 height=2160 size=%zu\n", ts * 1e-6, jpeg.size());
	EXPECT_NE(proc_.out().find(cam_line), std::string::npos);
	ASSERT_TRUE(wait_points("0540 0.000000 5.000 90.000000 5.000 -0.000 0.000 1\n"));

	// A "use" event makes its position the zero of every later angle; an
	// "ignore" event changes nothing.
	bench_->mark(1, 12800000);
	ASSERT_TRUE(proc_.wait_for("recv and use event steps=12800.000 dir=1\n", 5000));
	ASSERT_TRUE(bench_->send_lidar(lidar_frame(100, {{1000, 7}})));
	ASSERT_TRUE(wait_points("0100 -73.333333 1.000 0.000000 0.000 -0.287 -0.958 7\n"));
	// An ignored event keeps the zero at 12800 steps, so the next line still reads head 0.
	bench_->mark(-1, 6400000);
	ASSERT_TRUE(proc_.wait_for("recv and ignore event steps=6400.000 dir=-1\n", 5000));
	ASSERT_TRUE(bench_->send_lidar(lidar_frame(540, {{5000, 1}})));
	ASSERT_TRUE(wait_points("0540 0.000000 5.000 0.000000 0.000 -5.000 0.000 1\n"));

	ASSERT_EQ(stop(), 0) << proc_.err();
	EXPECT_EQ(points(), "0100 -73.333333 1.000 90.000000 0.287 -0.000 -0.958 7\n"
			    "0102 -73.000000 2.500 90.000000 0.731 -0.000 -2.391 8\n"
			    "0540 0.000000 5.000 90.000000 5.000 -0.000 0.000 1\n"
			    "0100 -73.333333 1.000 0.000000 0.000 -0.287 -0.958 7\n"
			    "0540 0.000000 5.000 0.000000 0.000 -5.000 0.000 1\n");
	const std::string end = proc_.out();
	for (const char *line : {"signal '2' got\n", "main loop end\n", "thread process all lidar data done!\n",
				 "thread exit!\n", "join wait thread end done\n"})
		EXPECT_NE(end.find(line), std::string::npos) << line;
	EXPECT_EQ(end.substr(end.size() - 4), "exit");
	EXPECT_EQ(proc_.count("recv and use event"), 1);
}

TEST_F(CapturetestRun, RestoresTheDriversStoredAlignment)
{
	bench::config c;
	c.storages_count = 1;
	// 6400 steps is restored as the zero, so the head at 12800 reads 6400 steps, 45 degrees.
	c.storages_value = 6400000; // an eighth of a turn
	c.storages_age_s = 10;
	start_with(c);
	EXPECT_NE(proc_.out().find("    storages_count=1\n    last storages value=6400000\n    last storages monotime="),
		  std::string::npos);
	EXPECT_TRUE(std::regex_search(
		proc_.out(), std::regex("use offset_stpes=6400\\.000 time=1[01] seconds ago, to restore alignment\n")))
		<< proc_.out();
	ASSERT_TRUE(bench_->send_lidar(lidar_frame(540, {{5000, 1}})));
	ASSERT_TRUE(wait_points("0540 0.000000 5.000 45.000000 3.536 -3.536 0.000 1\n")) << points();
	ASSERT_EQ(stop(), 0);
}

TEST_F(CapturetestRun, SigintDrainsBothQueues)
{
	start_with({});
	// 1500 segments sent in one burst; after SIGINT every one must reach points.txt.
	const int n = 1500;
	bytes burst;
	for (int i = 0; i < n; i++) {
		bytes f = lidar_frame(static_cast<uint16_t>(i), {{1000, 1}});
		burst.insert(burst.end(), f.begin(), f.end());
	}
	ASSERT_TRUE(bench_->send_lidar(burst));
	const int64_t ts = clock_ns(CLOCK_MONOTONIC) / 1000;
	ASSERT_TRUE(bench_->send_frame({0xff, 0xd8, 0xff, 0xd9}, ts));
	// Stop as soon as everything is matched: the writer, one segment per
	// millisecond, is still busy with most of it.
	ASSERT_TRUE(proc_.wait_for("lidar: matched=" + std::to_string(n) + " mismatched=0 dropped=0 camera: matched=1",
				   10000))
		<< proc_.out();
	ASSERT_EQ(stop(), 0);
	const std::string pts = points();
	EXPECT_EQ(static_cast<int>(std::count(pts.begin(), pts.end(), '\n')), n);
	char name[64];
	snprintf(name, sizeof name, "%.6lf_90.0000.jpg", ts * 1e-6);
	EXPECT_EQ(read_file(dir_.file(name)), "\xff\xd8\xff\xd9");
	const std::string out = proc_.out();
	EXPECT_LT(out.find("signal '2' got"), out.find("thread exit!"));
}

TEST_F(CapturetestRun, SilentEncoderMatchesNothing)
{
	bench::config c;
	c.events = false;
	c.camera = false;
	start_with(c);
	// With no encoder events the history stays empty, so the segment cannot match and is dropped
	// once 500 ms old.
	ASSERT_TRUE(bench_->send_lidar(lidar_frame(1, {{1000, 1}})));
	ASSERT_TRUE(proc_.wait_for("lidar: matched=0 mismatched=0 dropped=1", 5000)) << proc_.out();
	ASSERT_EQ(stop(), 0);
	EXPECT_EQ(points(), "");
	EXPECT_NE(proc_.err().find("cannot open camera device, "), std::string::npos);
	EXPECT_GT(proc_.count("encoder data timeout, something of encoder in problem\n", true), 0);
	EXPECT_GT(proc_.count("select timeout, maybe something wrong\n", true), 0);
}

TEST(CapturetestStart, FailuresEndWith255)
{
	struct {
		const char *name;
		std::string port;      // lidar port argument; empty: the bench's
		bool encoder = true;   // a working encoder feed
		bool points_dir = false; // a directory stands where "points.txt" goes
		std::string err;
	} cases[] = {
		{"no encoder", "", false, false, "open encoder device: No such file or directory\n"},
		{"points.txt cannot be created", "", true, true, "fopen: Is a directory\n"},
		{"lidar address that cannot be formed", "-1", true, false,
		 "getaddrinfo failed, Servname not supported for ai_socktype\ncount not open tcp '127.0.0.1:-1'\n"
		 "cannot create lidarlink\n"},
	};
	for (const auto &c : cases) {
		test_dir dir;
		bench::config bc;
		bc.camera = false;
		bench b(dir, bc);
		std::vector<std::string> env = b.env();
		if (!c.encoder)
			env[1] = "DEVSIM_ENCODER=" + dir.file("missing.sock");
		if (c.points_dir) {
			ASSERT_EQ(mkdir(dir.file("points.txt").c_str(), 0755), 0);
		}
		test_proc p;
		ASSERT_TRUE(p.start({bin_path("capturetest"), "127.0.0.1",
				     c.port.empty() ? std::to_string(b.lidar_port()) : c.port},
				    env, dir.path(), "capturetest", dir.path()));
		EXPECT_EQ(p.wait_exit(10000), 255) << c.name;
		EXPECT_EQ(p.err(), c.err) << c.name;
		// A start that failed ran nothing: the writer's closing lines would
		// tell the bench operator that everything was written.
		EXPECT_EQ(p.out().find("thread exit!"), std::string::npos) << c.name << ":\n" << p.out();
	}
}

// ---------------------------------------------------------------------------
// The program on the station simulator, with the head turning

double wrap180(double deg)
{
	// Maps any angle into [−180, 180): 190 gives −170, and −190 gives −10, then 350, then 170.
	deg = std::fmod(deg + 180.0, 360.0);
	if (deg < 0)
		deg += 360.0;
	return deg - 180.0;
}

TEST(CapturetestSimulator, CapturesATurningHead)
{
	test_dir dir;
	sim_run sim;
	ASSERT_TRUE(sim.start(dir));
	// The board moves once initialised: 20 deg/s counter-clockwise from 0.
	sercmd *board = nullptr;
	ASSERT_EQ(sercmd_create(&board, sim.board().c_str(), 460800), 0);
	ASSERT_EQ(sercmd_ctrl_misc(board, MISC_OP_INITOK), 0);
	test_sleep_ms(100);
	// As the comment above states, 20 deg/s counter-clockwise; t_rot is when the turn began.
	ASSERT_EQ(sercmd_ctrl_motion(board, MOTION_ROTATE, 1.0f, 20.0f), 0);
	const double t_rot = clock_ns(CLOCK_MONOTONIC) * 1e-9;

	const std::string run = dir.file("run");
	ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
	test_proc p;
	ASSERT_TRUE(p.start({bin_path("capturetest"), "127.0.0.1", std::to_string(sim.lidar_port())}, sim.env(),
			    dir.path(), "capturetest", run));
	ASSERT_TRUE(p.wait_for("save jpg: ", 10000)) << p.out() << p.err();
	test_sleep_ms(1500);
	// From here on angles count from the position the encoder reports now.
	ASSERT_EQ(sim.control("use"), "ok");
	const double t_use = clock_ns(CLOCK_MONOTONIC) * 1e-9;
	ASSERT_TRUE(p.wait_for("recv and use event steps=", 5000)) << p.out();
	test_sleep_ms(2500);
	ASSERT_TRUE(p.signal(SIGINT));
	ASSERT_EQ(p.wait_exit(20000), 0) << p.err();
	sercmd_destroy(board);
	const std::string out = p.out();
	EXPECT_LT(out.find("signal '2' got"), out.find("thread exit!"));

	// Every line follows the formulas from its own fields; points without a
	// return have no line; all beams of the lidar are one angle step apart.
	std::istringstream pts(read_file(run + "/points.txt"));
	std::string line;
	int lines = 0;
	std::set<long> steps;
	while (std::getline(pts, line)) {
		int idx = 0, attr = 0;
		double b = 0, l = 0, h = 0, x = 0, y = 0, z = 0;
		ASSERT_EQ(sscanf(line.c_str(), "%d %lf %lf %lf %lf %lf %lf %d", &idx, &b, &l, &h, &x, &y, &z, &attr), 8)
			<< line;
		lines++;
		EXPECT_GT(l, 0) << line;
		const double br = b * M_PI / 180, hr = h * M_PI / 180;
		// Each line is checked against x = l·cos b·sin h, y = −l·cos b·cos h and z = l·sin b,
		// within the 3-decimal print precision.
		EXPECT_NEAR(x, l * std::cos(br) * std::sin(hr), 0.0015) << line;
		EXPECT_NEAR(y, -l * std::cos(br) * std::cos(hr), 0.0015) << line;
		EXPECT_NEAR(z, l * std::sin(br), 0.0015) << line;
		EXPECT_GE(h, -180.0) << line;
		EXPECT_LE(h, 180.0) << line;
		// b = (-162000 + step * index) / 3600 - 45, in whole arcseconds.
		if (idx > 0)
			steps.insert(std::lround(((b + 45) * 3600 + 162000) / idx));
	}
	EXPECT_GT(lines, 100);
	EXPECT_EQ(steps.size(), 1u) << "one angular step for every line";

	// Each image: the frame's bytes under its time and head angle. The angle
	// follows the turn, and after the "use" event it counts from the event's
	// position.
	std::map<std::string, size_t> sizes; // time text -> size, from the camera lines
	std::istringstream cam(out);
	while (std::getline(cam, line)) {
		char ts[32];
		size_t size = 0;
		if (sscanf(line.c_str(), "camera: %31[0-9.], width=3840 height=2160 size=%zu", ts, &size) == 2)
			sizes[ts] = size;
	}
	std::vector<double> before_offsets; // angle minus the turn since t_rot
	int after = 0;
	for (const auto &e : std::filesystem::directory_iterator(run)) {
		const std::string name = e.path().filename();
		if (e.path().extension() != ".jpg")
			continue;
		char ts_text[32];
		double angle = 0;
		ASSERT_EQ(sscanf(name.c_str(), "%31[0-9.]_%lf.jpg", ts_text, &angle), 2) << name;
		const std::string data = read_file(e.path());
		ASSERT_TRUE(sizes.count(ts_text)) << name;
		EXPECT_EQ(data.size(), sizes[ts_text]) << name;
		ASSERT_GT(data.size(), 4u);
		EXPECT_EQ(data.substr(0, 2), "\xff\xd8") << name;
		EXPECT_EQ(data.substr(data.size() - 2), "\xff\xd9") << name;
		const double ts = std::stod(ts_text);
		// A frame is matched 180 ms after its capture with the zero then in
		// force: frames around the event may have either.
		if (std::fabs(ts - t_use) < 0.4)
			continue;
		if (ts < t_use) {
			// Before the event, angle minus the turn since t_rot should be a constant offset,
			// checked within 3 degrees below.
			before_offsets.push_back(wrap180(angle - 20 * (ts - t_rot)));
		} else {
			EXPECT_NEAR(wrap180(angle - 20 * (ts - t_use)), 0, 3.0) << name << " after the use event";
			after++;
		}
	}
	// Before the event the angles count from the encoder's own zero, some
	// fixed way off the head's, and follow the turn.
	ASSERT_FALSE(before_offsets.empty());
	for (double o : before_offsets)
		EXPECT_NEAR(wrap180(o - before_offsets.front()), 0, 3.0);
	const size_t before = before_offsets.size();
	EXPECT_GT(before, 0u);
	EXPECT_GT(after, 0);
}

} // namespace
