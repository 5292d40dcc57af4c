// The whole station end to end: stationsim, sensorhub under the device shim,
// ctrlweb and streamview as real programs, the operator's HTTP API, real TCP
// streams, and faults injected through the simulator's control socket.
#include "lidarscan.h"
#include "scene.h"
#include "teststation.h"
#include "testnet.h"
#include "testproc.h"

#include "base/clock.h"
#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

constexpr int SLOW = STATION_SLOW;
constexpr int BOOT_MS = 60000 * SLOW;  // start to READY, with alignment and parking
constexpr int STATE_MS = 15000 * SLOW; // one state change that needs a sensor check or a move
// Records already in the pipeline when collection is switched off: the
// collection holds them 150 ms, then calculation and output.
constexpr int64_t GRACE_US = 500000 * SLOW;

constexpr int PTS_PORT = 4010;
constexpr int IMG_PORT = 4003;
constexpr int ENC_PORT = 4001;
constexpr int LDR_PORT = 4002;

// What the simulator lets us shorten: fast positioning, a short scan at the
// API's highest speed, and a camera fast enough to give frames in every phase.
const strings FAST = {"--zero-speed", "120", "--scan-speed", "20", "--scan-range", "-30,30", "--camera-fps", "5"};

strings with(strings base, const strings &more)
{
	base.insert(base.end(), more.begin(), more.end());
	return base;
}

class E2e : public ::testing::Test {
protected:
	void TearDown() override
	{
		if (HasFailure())
			std::fprintf(stderr, "%s", st.logs().c_str());
	}

	// Starts the station and waits for READY.
	void boot(const strings &sim_args = FAST)
	{
		std::string why;
		ASSERT_TRUE(st.start_all(sim_args, &why)) << why;
		ASSERT_TRUE(st.wait_state("READY", BOOT_MS)) << "state " << st.status().state;
	}

	// Every program ends with status 0 on SIGTERM, in order.
	void stop()
	{
		std::string problems = st.stop_all(10000 * SLOW);
		EXPECT_EQ(problems, "");
	}

	station_run st;
};

// The encoder's zero as the simulator knows it: its reading at the head's 0.
double sim_encoder_offset(station_run &st)
{
	std::string r = st.sim_cmd("zero");
	double off = NAN;
	if (std::sscanf(r.c_str(), "ok %lf", &off) != 1)
		ADD_FAILURE() << "zero: '" << r << "'";
	return off;
}

bool contains_in_order(const strings &seen, const strings &want)
{
	size_t i = 0;
	for (const auto &s : seen)
		if (i < want.size() && s == want[i])
			i++;
	return i == want.size();
}

// ---------------------------------------------------------------------------
// A normal day: boot, scan, watch, align again. Collection is on only while
// scanning or watching.

struct window {
	int64_t from, to; // monotonic microseconds
	const char *what;
};

TEST_F(E2e, OperatorDaySwitchesCollectionOnlyForScanAndWatch)
{
	std::string why;
	ASSERT_TRUE(st.start_sim(FAST, &why)) << why;
	ASSERT_TRUE(st.start_hub(&why)) << why;
	// The taps listen from the start: nothing may flow before the first scan.
	stream_tap pts, img, ldr;
	ASSERT_TRUE(pts.open(PTS_PORT));
	ASSERT_TRUE(img.open(IMG_PORT));
	ASSERT_TRUE(ldr.open(LDR_PORT));
	ASSERT_TRUE(st.start_web(&why)) << why;
	state_watch watch(&st);
	ASSERT_TRUE(watch.wait_for("READY", BOOT_MS)) << watch.history();
	EXPECT_TRUE(contains_in_order(watch.states_since(0), {"INIT", "ALIGN", "BUSY", "READY"})) << watch.history();

	// Alignment found the encoder's zero: the simulator's offset, to within
	// the alignment's own limit and one encoder step.
	station_status s = st.status();
	EXPECT_NEAR(s.zero_degs, sim_encoder_offset(st), 0.02);
	EXPECT_NEAR(s.latest_angle, s.angle_degs, 0.02);
	EXPECT_NEAR(s.angle_degs, -30.0, 0.05);

	std::vector<window> on;

	// Scan: READY > SCAN > BUSY > READY.
	size_t mark = watch.size();
	int64_t t_cmd = qor_mono_us();
	ASSERT_EQ(st.command("SCAN_START"), 0);
	ASSERT_TRUE(watch.wait_seen("SCAN", mark, STATE_MS)) << watch.history();
	ASSERT_TRUE(watch.wait_seen("BUSY", mark, STATE_MS)) << watch.history();
	ASSERT_TRUE(watch.wait_for("READY", STATE_MS)) << watch.history();
	{
		auto ch = watch.changes();
		size_t i = mark;
		while (i < ch.size() && ch[i].state != "SCAN")
			i++;
		ASSERT_LT(i + 1, ch.size());
		on.push_back({t_cmd, ch[i + 1].t_us, "scan"});
	}
	EXPECT_GT(pts.count(), 50u) << "a 3 s scan gives hundreds of point packets";
	// Every block's head angle lies in the scan range.
	int beyond = 0;
	double example = 0.0;
	for (const auto &p : pts.packets()) {
		double deg = p.pts.arcsec / 3600.0;
		if (deg < -30.5 || deg > 30.5) {
			beyond++;
			example = deg;
		}
	}
	EXPECT_EQ(beyond, 0) << "blocks outside -30..30 degrees, e.g. at " << example;

	// Watch: READY > BUSY > WATCH, segments flow, SCAN_STOP > BUSY > READY.
	mark = watch.size();
	ASSERT_EQ(st.command("SCAN_WATCH"), 0);
	ASSERT_TRUE(watch.wait_for("WATCH", STATE_MS)) << watch.history();
	// The head stands still while watching, so segments get no head angle
	// and give no points; the raw segments and the frames flow.
	size_t before = ldr.count();
	EXPECT_TRUE(wait_until([&] { return ldr.count() > before + 200; }, 5000 * SLOW)) << "no segments while watching";
	int64_t t_watch = 0;
	for (const auto &c : watch.changes())
		if (c.state == "WATCH")
			t_watch = c.prev_us;
	int64_t t_stop = qor_mono_us();
	ASSERT_EQ(st.command("SCAN_STOP"), 0);
	int64_t t_stopped = qor_mono_us();
	ASSERT_TRUE(watch.wait_for("READY", STATE_MS)) << watch.history();
	EXPECT_TRUE(contains_in_order(watch.states_since(mark), {"BUSY", "WATCH", "BUSY", "READY"})) << watch.history();
	ASSERT_GT(t_watch, 0);
	ASSERT_GE(t_stopped, t_stop);
	on.push_back({t_watch - 50000, t_stopped, "watch"});

	// Align again: READY > INIT > ALIGN > BUSY > READY, with nothing collected.
	mark = watch.size();
	ASSERT_EQ(st.command("ALIGN_ZERO"), 0);
	ASSERT_TRUE(watch.wait_seen("ALIGN", mark, STATE_MS)) << watch.history();
	ASSERT_TRUE(watch.wait_for("READY", BOOT_MS)) << watch.history();
	EXPECT_TRUE(contains_in_order(watch.states_since(mark), {"INIT", "ALIGN", "BUSY", "READY"})) << watch.history();
	EXPECT_NEAR(st.status().zero_degs, sim_encoder_offset(st), 0.02);
	test_sleep_ms(1000); // anything late would arrive now

	pts.close();
	img.close();
	ldr.close();
	EXPECT_EQ(pts.bad() + img.bad() + ldr.bad(), 0u);
	EXPECT_GT(img.count(), 0u) << "camera frames flow while collecting";
	EXPECT_GT(ldr.count(), 0u);
	auto allowed = [&](int64_t t) {
		for (const auto &w : on)
			if (t >= w.from && t <= w.to + GRACE_US)
				return true;
		return false;
	};
	for (const stream_tap *tap : {&pts, &img, &ldr}) {
		int outside = 0;
		std::string first;
		for (const auto &p : tap->packets()) {
			if (allowed(p.t_us))
				continue;
			if (outside++ == 0) {
				std::ostringstream o;
				o << "packet '" << char(p.msg) << "' at " << (p.t_us - on[0].from) / 1000
				  << " ms after SCAN_START; windows:";
				for (const auto &w : on)
					o << " " << w.what << " [" << (w.from - on[0].from) / 1000 << ", "
					  << (w.to - on[0].from) / 1000 << "] ms";
				first = o.str();
			}
		}
		EXPECT_EQ(outside, 0) << first << "\nstates: " << watch.history();
	}
	stop();
}

// ---------------------------------------------------------------------------
// Geometry: the scanned points lie on the simulated room's surfaces. This
// holds only when timestamps, the angle interpolation, the zero alignment and
// the mounting calibration are all right.

// Distance (metres) from p to the surface the lidar reports by `attr`, or a
// negative value for an attr no surface has.
double surface_distance(const scene &sc, uint32_t attr, const double p[3], int *surface)
{
	int s = 0;
	while (s < SCENE_SURFACES && scene_reflectivity(s) != attr)
		s++;
	*surface = s;
	switch (s) {
	case SCENE_FLOOR:
		return std::fabs(p[2] - sc.room_lo[2]);
	case SCENE_CEILING:
		return std::fabs(p[2] - sc.room_hi[2]);
	case SCENE_WALL_XNEG:
		return std::fabs(p[0] - sc.room_lo[0]);
	case SCENE_WALL_XPOS:
		return std::fabs(p[0] - sc.room_hi[0]);
	case SCENE_WALL_YNEG:
		return std::fabs(p[1] - sc.room_lo[1]);
	case SCENE_WALL_YPOS:
		return std::fabs(p[1] - sc.room_hi[1]);
	default:
		break;
	}
	for (int i = 0; i < sc.nbox; i++) {
		const scene_box &b = sc.box[i];
		if (b.surface != s)
			continue;
		double out2 = 0.0, in = INFINITY;
		for (int a = 0; a < 3; a++) {
			double d = std::max({b.lo[a] - p[a], 0.0, p[a] - b.hi[a]});
			out2 += d * d;
			in = std::min({in, p[a] - b.lo[a], b.hi[a] - p[a]});
		}
		return out2 > 0.0 ? std::sqrt(out2) : in;
	}
	return -1.0;
}

// Row-major product a * b of 3 x 3 matrices.
std::vector<double> mat_mul(const std::vector<double> &a, const std::vector<double> &b)
{
	std::vector<double> m(9, 0.0);
	for (int r = 0; r < 3; r++)
		for (int c = 0; c < 3; c++)
			for (int k = 0; k < 3; k++)
				m[r * 3 + c] += a[r * 3 + k] * b[k * 3 + c];
	return m;
}

struct mount_case {
	const char *name;
	std::vector<double> p_rot;
	double hori, vert;
};

// Test names and failure messages show the case's name.
void PrintTo(const mount_case &m, std::ostream *os)
{
	*os << m.name;
}

std::vector<double> tilted_rotation()
{
	// The usual upright scan plane, then turned 20 degrees about the head's
	// axis and tipped 8 degrees: every element of the matrix matters.
	const double a = 20.0 * M_PI / 180.0, b = 8.0 * M_PI / 180.0;
	std::vector<double> upright = {1, 0, 0, 0, 0, -1, 0, 1, 0};
	std::vector<double> rz = {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
	std::vector<double> rx = {1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b)};
	return mat_mul(rz, mat_mul(rx, upright));
}

class E2eGeometry : public E2e, public ::testing::WithParamInterface<mount_case> {};

TEST_P(E2eGeometry, ScannedPointsLieOnTheRoomSurfaces)
{
	const mount_case &m = GetParam();
	char rot[256];
	std::snprintf(rot, sizeof(rot), "%.12f,%.12f,%.12f,%.12f,%.12f,%.12f,%.12f,%.12f,%.12f", m.p_rot[0], m.p_rot[1],
		      m.p_rot[2], m.p_rot[3], m.p_rot[4], m.p_rot[5], m.p_rot[6], m.p_rot[7], m.p_rot[8]);
	boot({"--zero-speed", "120", "--scan-speed", "20", "--scan-range", "-60,60", "--p-rot", rot,
	      "--p-offset-hori", std::to_string(m.hori), "--p-offset-vert", std::to_string(m.vert)});
	if (HasFatalFailure())
		return;
	stream_tap pts;
	ASSERT_TRUE(pts.open(PTS_PORT, true));
	ASSERT_EQ(st.command("SCAN_START"), 0);
	ASSERT_TRUE(st.wait_state("SCAN", STATE_MS));
	ASSERT_TRUE(wait_until([&] { return st.status().state != "SCAN"; }, 30000 * SLOW));
	test_sleep_ms(static_cast<int>(GRACE_US / 1000));
	pts.close();

	scene sc;
	scene_default(&sc);
	constexpr double TOL = 0.02;
	size_t n = 0, off = 0, unknown = 0;
	std::map<int, size_t> per_surface;
	double worst = 0.0, lo_deg = 1e9, hi_deg = -1e9;
	std::string worst_text;
	for (const auto &pk : pts.packets()) {
		lo_deg = std::min(lo_deg, pk.pts.arcsec / 3600.0);
		hi_deg = std::max(hi_deg, pk.pts.arcsec / 3600.0);
		for (size_t i = 0; i < pk.points.size(); i++) {
			const pts_point &q = pk.points[i];
			if (q.x == 0 && q.y == 0 && q.z == 0)
				continue; // no return
			n++;
			double p[3] = {q.x * 0.001, q.y * 0.001, q.z * 0.001};
			int surface;
			double d = surface_distance(sc, q.attr, p, &surface);
			if (d < 0) {
				unknown++;
				continue;
			}
			per_surface[surface]++;
			if (d > TOL)
				off++;
			if (d > worst) {
				worst = d;
				std::ostringstream o;
				o << scene_surface_name(surface) << " point (" << p[0] << ", " << p[1] << ", " << p[2]
				  << ") head " << pk.pts.arcsec / 3600.0 << " deg, scan " << pk.pts.scan << " segm "
				  << pk.pts.segm << " idx " << i;
				worst_text = o.str();
			}
		}
	}
	EXPECT_EQ(pts.bad(), 0u);
	EXPECT_GT(n, 50000u) << "a 120 degree scan measures the whole room";
	EXPECT_EQ(unknown, 0u);
	EXPECT_EQ(off, 0u) << "of " << n << " points farther than " << TOL << " m from their surface; worst " << worst
			   << " m: " << worst_text;
	// Both ends of the scan and every large surface are there.
	EXPECT_LT(lo_deg, -58.0);
	EXPECT_GT(hi_deg, 58.0);
	for (int s : {SCENE_FLOOR, SCENE_CEILING, SCENE_WALL_XNEG, SCENE_WALL_XPOS, SCENE_WALL_YNEG, SCENE_WALL_YPOS})
		EXPECT_GT(per_surface[s], 100u) << scene_surface_name(s);
	stop();
}

INSTANTIATE_TEST_SUITE_P(Mounts, E2eGeometry,
			 ::testing::Values(mount_case{"upright", {1, 0, 0, 0, 0, -1, 0, 1, 0}, 0.05, 0.12},
					   mount_case{"tilted", tilted_rotation(), -0.08, 0.3}),
			 [](const ::testing::TestParamInfo<mount_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Faults, each injected into a running station and taken away again: the
// station reports it and comes back to READY by itself, with the same
// processes.

struct fault_case {
	const char *name;
	const char *fault; // simulator fault name
	bool during_scan;
	const char *msg; // the status text while in ERROR
};

// The way back from ERROR: INIT lasts only until the board answers, often
// less than one poll of the status, so it is not asked for; ALIGN comes only
// from INIT.
const strings RECOVERY = {"ERROR", "ALIGN", "BUSY", "READY"};

void PrintTo(const fault_case &f, std::ostream *os)
{
	*os << f.name;
}

class E2eFault : public E2e, public ::testing::WithParamInterface<fault_case> {};

TEST_P(E2eFault, ReportedThenRecoveredWithoutRestart)
{
	const fault_case &f = GetParam();
	boot(with(FAST, {"--scan-range", "-60,60"}));
	if (HasFatalFailure())
		return;
	pid_t pids[3] = {st.sim.pid(), st.hub.pid(), st.web.pid()};
	state_watch watch(&st);
	ASSERT_TRUE(watch.wait_for("READY", STATE_MS));
	if (f.during_scan) {
		ASSERT_EQ(st.command("SCAN_START"), 0);
		ASSERT_TRUE(watch.wait_for("SCAN", STATE_MS)) << watch.history();
	}
	size_t mark = watch.size();
	ASSERT_EQ(st.sim_cmd(std::string("fault ") + f.fault + " on"), "ok");
	ASSERT_TRUE(wait_until(
		[&] {
			station_status s = st.status();
			return s.state == "ERROR" && s.msg == f.msg;
		},
		STATE_MS))
		<< watch.history();
	if (f.during_scan) {
		// ERROR stops the head where it is, short of the scan's end.
		test_sleep_ms(1000);
		double a1 = st.status().angle_degs;
		test_sleep_ms(500);
		EXPECT_NEAR(st.status().angle_degs, a1, 0.01) << "the head still moves in ERROR";
		EXPECT_LT(a1, 59.0);
	}
	// The fault stays reported while it lasts.
	test_sleep_ms(1500);
	EXPECT_EQ(st.status().state, "ERROR") << watch.history();
	ASSERT_EQ(st.sim_cmd(std::string("fault ") + f.fault + " off"), "ok");
	ASSERT_TRUE(watch.wait_seen("ALIGN", mark, STATE_MS)) << watch.history();
	ASSERT_TRUE(watch.wait_for("READY", BOOT_MS)) << watch.history();
	EXPECT_TRUE(contains_in_order(watch.states_since(mark), RECOVERY)) << watch.history();
	EXPECT_TRUE(st.sim.running() && st.hub.running() && st.web.running());
	EXPECT_EQ(pids[0], st.sim.pid());
	EXPECT_EQ(pids[1], st.hub.pid());
	EXPECT_EQ(pids[2], st.web.pid());
	station_status s = st.status();
	EXPECT_TRUE(s.enc_online && s.ldr_online && s.cam_online && s.ctl_online);
	// And it scans again.
	ASSERT_EQ(st.command("SCAN_START"), 0);
	EXPECT_TRUE(watch.wait_for("SCAN", STATE_MS)) << watch.history();
	stop();
}

INSTANTIATE_TEST_SUITE_P(Faults, E2eFault,
			 ::testing::Values(fault_case{"LidarDownDuringScan", "lidar-down", true, "lidar offline"},
					   fault_case{"CameraGone", "camera-gone", false, "camera offline"},
					   fault_case{"BoardError", "board-error", false, "control board error"},
					   fault_case{"BoardSilent", "board-silent", false, "control board offline"}),
			 [](const ::testing::TestParamInfo<fault_case> &i) { return std::string(i.param.name); });

// sensorhub dies and is started again: ctrlweb reports the sensors offline
// and recovers; a streamview client reconnects by itself.
TEST_F(E2e, SensorhubKilledAndRestartedIsRecovered)
{
	boot();
	if (HasFatalFailure())
		return;
	test_dir view_dir;
	test_proc view;
	ASSERT_TRUE(view.start({bin_path("streamview"), "127.0.0.1", std::to_string(ENC_PORT)}, {}, view_dir.path(),
			       "streamview", view_dir.path()));
	ASSERT_TRUE(view.wait_for("client connected", 5000 * SLOW)) << view.out() << view.err();
	ASSERT_TRUE(view.wait_for("ENC packet", 5000 * SLOW)) << view.out();

	state_watch watch(&st);
	ASSERT_TRUE(watch.wait_for("READY", STATE_MS));
	size_t mark = watch.size();
	ASSERT_TRUE(st.hub.signal(SIGKILL));
	EXPECT_EQ(st.hub.wait_exit(5000), 128 + SIGKILL);
	ASSERT_TRUE(wait_until(
		[&] {
			station_status s = st.status();
			return s.state == "ERROR" && s.msg == "encoder/lidar/camera offline";
		},
		STATE_MS))
		<< watch.history();
	ASSERT_TRUE(view.wait_for("client disconnected", 10000 * SLOW)) << view.out();
	station_status s = st.status();
	EXPECT_FALSE(s.enc_online);
	EXPECT_EQ(s.enc_msg, "cannot get encoder state");

	std::string why;
	ASSERT_TRUE(st.start_hub(&why, "sensorhub-restarted")) << why;
	ASSERT_TRUE(watch.wait_for("READY", BOOT_MS)) << watch.history();
	EXPECT_TRUE(contains_in_order(watch.states_since(mark), RECOVERY)) << watch.history();
	// The viewer came back on its own and receives again.
	ASSERT_TRUE(wait_until([&] { return view.count("client connected") == 2; }, 10000 * SLOW)) << view.out();
	std::string out = view.out();
	size_t reconnect = out.rfind("client connected");
	// A head at rest still gives one encoder record a second.
	int before = view.count("ENC packet");
	EXPECT_TRUE(wait_until([&] { return view.count("ENC packet") >= before + 3; }, 6000 * SLOW));
	EXPECT_NE(view.out().find("ENC packet", reconnect), std::string::npos);
	ASSERT_TRUE(view.signal(SIGTERM));
	EXPECT_EQ(view.wait_exit(5000 * SLOW), 0) << view.err();
	stop();
}

// A client of the lidar segment stream stops reading: sensorhub drops it
// after the send time-out, and the other clients of the port lose nothing.
// Watching keeps the segments flowing (the head stands still, so no points).
TEST_F(E2e, StalledStreamClientIsDroppedAndOthersLoseNothing)
{
	boot();
	if (HasFatalFailure())
		return;
	// The stalled client: a small receive buffer so that sensorhub's send
	// buffer fills soon, and never a read.
	unique_fd stalled_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	int stalled = stalled_fd.get();
	ASSERT_GE(stalled, 0);
	int small = 4096;
	ASSERT_EQ(::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(LDR_PORT);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
	stream_tap r1, r2;
	ASSERT_TRUE(r1.open(LDR_PORT));
	ASSERT_TRUE(r2.open(LDR_PORT));

	ASSERT_EQ(st.command("SCAN_WATCH"), 0);
	ASSERT_TRUE(st.wait_state("WATCH", STATE_MS));
	// Once sensorhub's send buffer for the stalled client is full, one send
	// blocks for the time-out: the readers see a pause of about 1.2 s, then
	// the stream resumes. Only then is the stalled socket read: reading
	// earlier would unblock it.
	auto longest_pause = [&](int64_t *end_us) {
		auto pk = r1.packets();
		int64_t best = 0;
		for (size_t i = 1; i < pk.size(); i++) {
			if (pk[i].t_us - pk[i - 1].t_us > best) {
				best = pk[i].t_us - pk[i - 1].t_us;
				*end_us = pk[i].t_us;
			}
		}
		return best;
	};
	int64_t pause_end = 0;
	EXPECT_TRUE(wait_until(
		[&] { return longest_pause(&pause_end) >= 1000000 && qor_mono_us() - pause_end > 2000000; },
		40000 * SLOW))
		<< "no send time-out seen; longest pause " << longest_pause(&pause_end) / 1000 << " ms";
	// What was queued for the stalled client arrives, then the end of the stream.
	std::string sink;
	bool dropped = !tcp_read_some(stalled, sink, SIZE_MAX, 5000 * SLOW);
	stalled_fd.reset();
	EXPECT_TRUE(dropped) << "the stalled client was never dropped";
	EXPECT_TRUE(st.hub.running());

	size_t n1 = r1.count();
	EXPECT_TRUE(wait_until([&] { return r1.count() > n1 + 100; }, 5000 * SLOW)) << "the readers go on receiving";
	ASSERT_EQ(st.command("SCAN_STOP"), 0);
	ASSERT_TRUE(st.wait_state("READY", STATE_MS));
	test_sleep_ms(static_cast<int>(GRACE_US / 1000));
	r1.close();
	r2.close();
	EXPECT_FALSE(r1.peer_closed());
	EXPECT_FALSE(r2.peer_closed());
	EXPECT_EQ(r1.bad() + r2.bad(), 0u);

	// Nothing lost: each reader saw every segment of every lidar scan in
	// order, and both saw the same packets.
	for (const stream_tap *r : {&r1, &r2}) {
		auto pk = r->packets();
		ASSERT_GT(pk.size(), 500u);
		int gaps = 0;
		std::string first;
		for (size_t i = 1; i < pk.size(); i++) {
			uint32_t scan = pk[i - 1].ldr.scan, segm = pk[i - 1].ldr.segm;
			uint32_t want_scan = segm + 1 == LIDARSCAN_SEGMS ? scan + 1 : scan;
			uint32_t want_segm = (segm + 1) % LIDARSCAN_SEGMS;
			if (pk[i].ldr.scan != want_scan || pk[i].ldr.segm != want_segm) {
				if (gaps++ == 0)
					first = "after scan " + std::to_string(scan) + " segm " + std::to_string(segm) +
						" came scan " + std::to_string(pk[i].ldr.scan) + " segm " +
						std::to_string(pk[i].ldr.segm);
			}
		}
		EXPECT_EQ(gaps, 0) << first;
	}
	auto p1 = r1.packets(), p2 = r2.packets();
	std::set<std::pair<uint32_t, uint32_t>> s1, s2;
	for (const auto &p : p1)
		s1.insert({p.ldr.scan, p.ldr.segm});
	for (const auto &p : p2)
		s2.insert({p.ldr.scan, p.ldr.segm});
	EXPECT_EQ(s1, s2);
	stop();
}

// ---------------------------------------------------------------------------
// SIGTERM to every program at once, in the middle of a scan with viewers
// attached: each ends with status 0 after its last lines, and nothing of the
// station is left running or listening.

// Processes (other than this one) whose working directory lies under `dir`.
std::vector<int> processes_in(const std::string &dir)
{
	std::vector<int> found;
	DIR *d = ::opendir("/proc");
	if (!d)
		return found;
	while (dirent *e = ::readdir(d)) {
		int pid = std::atoi(e->d_name);
		if (pid <= 0 || pid == ::getpid())
			continue;
		char link[64], target[4096];
		std::snprintf(link, sizeof(link), "/proc/%d/cwd", pid);
		ssize_t n = ::readlink(link, target, sizeof(target) - 1);
		if (n <= 0)
			continue;
		target[n] = 0;
		if (std::string(target).rfind(dir, 0) == 0)
			found.push_back(pid);
	}
	::closedir(d);
	return found;
}

TEST_F(E2e, SigtermEndsEveryProgramCleanly)
{
	boot(with(FAST, {"--scan-range", "-90,90"}));
	if (HasFatalFailure())
		return;
	std::string pts_dir = st.dir().file("view-points"), img_dir = st.dir().file("view-camera");
	ASSERT_EQ(::mkdir(pts_dir.c_str(), 0700), 0);
	ASSERT_EQ(::mkdir(img_dir.c_str(), 0700), 0);
	test_proc vpts, vimg;
	ASSERT_TRUE(vpts.start({bin_path("streamview"), "127.0.0.1", std::to_string(PTS_PORT)}, {}, st.dir().path(),
			       "view-points", pts_dir));
	// No display: the camera viewer's image window cannot start.
	ASSERT_TRUE(vimg.start({bin_path("streamview"), "127.0.0.1", std::to_string(IMG_PORT)}, {}, st.dir().path(),
			       "view-camera", img_dir, {"DISPLAY", "WAYLAND_DISPLAY"}));
	ASSERT_TRUE(vpts.wait_for("client connected", 5000 * SLOW));
	ASSERT_TRUE(vimg.wait_for("client connected", 5000 * SLOW));
	ASSERT_EQ(st.command("SCAN_START"), 0);
	ASSERT_TRUE(vpts.wait_for("PTS packet", 10000 * SLOW)) << vpts.out();

	struct prog {
		const char *name;
		test_proc *p;
		strings closing; // its closing lines on standard output, in order
		std::string also; // one more closing line whose place may vary, or ""
	};
	// ctrlweb's serial reader may see the board's line hang up (the simulator
	// stops too) and end before the main loop does.
	const strings viewer = {"received signal '15'", "Exit main loop", "write thread finished, exit", "Exit"};
	const prog progs[] = {
		{"ctrlweb", &st.web, {"received signal 15", "Main loop end"}, "SerCmd read thread exit"},
		{"sensorhub", &st.hub, {"signal 15 received", "Exit main loop", "Main Exit"}, ""},
		{"stationsim", &st.sim, {"stationsim: signal 15, stopping"}, ""},
		{"streamview 4010", &vpts, viewer, ""},
		{"streamview 4003", &vimg, viewer, ""},
	};
	for (const auto &p : progs)
		ASSERT_TRUE(p.p->signal(SIGTERM)) << p.name;
	for (const auto &p : progs) {
		EXPECT_EQ(p.p->wait_exit(15000 * SLOW), 0) << p.name << "\n" << p.p->out() << p.p->err();
		std::istringstream out(p.p->out());
		strings lines;
		for (std::string l; std::getline(out, l);)
			lines.push_back(l);
		EXPECT_TRUE(contains_in_order(lines, p.closing)) << p.name << " output:\n" << p.p->out();
		std::string final = lines.empty() ? "" : lines.back();
		EXPECT_TRUE(final == p.closing.back() || (!p.also.empty() && final == p.also))
			<< p.name << " ended with '" << final << "'";
		if (!p.also.empty()) {
			EXPECT_NE(std::find(lines.begin(), lines.end(), p.also), lines.end()) << p.name;
		}
	}
	// The viewer wrote what it received before it stopped.
	std::string txt = read_file(pts_dir + "/output.txt");
	EXPECT_GT(std::count(txt.begin(), txt.end(), '\n'), 0);
	EXPECT_EQ(txt.empty() ? '\n' : txt.back(), '\n') << "the last point line is complete";

	EXPECT_TRUE(wait_until([&] { return processes_in(st.dir().path()).empty(); }, 5000 * SLOW))
		<< "still running in the test directory: " << processes_in(st.dir().path()).size();
	for (int port : {4000, ENC_PORT, LDR_PORT, IMG_PORT, PTS_PORT})
		EXPECT_LT(tcp_connect(port, 200), 0) << "port " << port << " still listens";
}

} // namespace
