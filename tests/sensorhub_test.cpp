// The sensor daemon itself, run under the device shim against the station simulator:
// start-up and its failures, shutdown, control requests, the collection switch, stream
// clients, and a failing encoder. These tests use the fixed stream ports and the control
// socket path.
#include "boardproto.h"
#include "sercmd/sercmd_frame.h"
#include "devsim_preload.h"
#include "msgq/msgq.h"
#include "msgq/sensor_msg.h"
#include "stream/pkt.h"
#include "stream/pkt_reader.h"
#include "testnet.h"
#include "testproc.h"
#include "teststation.h"

#include <gtest/gtest.h>
#include <nng/nng.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int PORT_ENC = 4001, PORT_LDR = 4002, PORT_IMG = 4003, PORT_PTS = 4010;

int64_t now_ns(clockid_t clk)
{
	timespec ts;
	clock_gettime(clk, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int connect_unix(const std::string &path)
{
	int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
	if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
		return fd;
	if (fd >= 0)
		::close(fd);
	return -1;
}

// Request client of the control socket.
class ctl_client {
public:
	bool open()
	{
		if (msgq_open_request(&s_) != 0)
			return false;
		// The dial completes in the background: wait for the first answer.
		sensor_reply rep;
		return wait_until([&] { return ask(SENSOR_OP_STATUS, &rep); }, 3000);
	}
	bool ask(uint32_t op, sensor_reply *rep, int32_t coll = 0, double degs = 0)
	{
		sensor_request r;
		r.opcode = op;
		r.coll = coll;
		r.zero_degs = degs;
		return msgq_exchange(s_, r, rep) == 0;
	}
	sensor_reply status()
	{
		sensor_reply rep;
		EXPECT_TRUE(ask(SENSOR_OP_STATUS, &rep));
		return rep;
	}
	// One message of any length; the raw answer, or "" without one.
	std::string raw(const std::string &msg)
	{
		if (nng_send(s_.get(), const_cast<char *>(msg.data()), msg.size(), 0) != 0)
			return "";
		void *buf = nullptr;
		size_t sz = 0;
		if (nng_recv(s_.get(), &buf, &sz, NNG_FLAG_ALLOC) != 0)
			return "";
		std::string out(static_cast<char *>(buf), sz);
		nng_free(buf, sz);
		return out;
	}

private:
	msgq_sock s_;
};

// A stream client that keeps reading in the background.
class stream_client {
public:
	explicit stream_client(int port) : fd_(tcp_connect(port))
	{
		if (fd_ >= 0)
			th_ = std::thread([this] { run(); });
	}
	~stream_client()
	{
		stop_ = true;
		if (th_.joinable())
			th_.join();
		if (fd_ >= 0)
			::close(fd_);
	}
	bool ok() const { return fd_ >= 0; }
	std::string bytes()
	{
		std::lock_guard<std::mutex> g(mu_);
		return data_;
	}
	size_t size()
	{
		std::lock_guard<std::mutex> g(mu_);
		return data_.size();
	}
	bool closed() const { return closed_; }

private:
	void run()
	{
		while (!stop_) {
			pollfd p = {fd_, POLLIN, 0};
			if (::poll(&p, 1, 20) <= 0)
				continue;
			char buf[65536];
			ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
			if (n <= 0) {
				closed_ = true;
				return;
			}
			std::lock_guard<std::mutex> g(mu_);
			data_.append(buf, static_cast<size_t>(n));
		}
	}
	int fd_;
	std::thread th_;
	std::atomic<bool> stop_{false};
	std::atomic<bool> closed_{false};
	std::mutex mu_;
	std::string data_;
};

// Counts the packets of a received stream by kind; every byte must belong to a good packet.
struct stream_check {
	std::map<char, int> packets;
	int bad = 0;
	std::vector<pkt_hdr> headers;
	std::vector<std::string> payloads;
};

stream_check check_stream(const std::string &bytes)
{
	stream_check c;
	pkt_reader_ptr rd(pkt_reader_create());
	size_t off = 0;
	do {
		off += pkt_reader_feed(rd.get(), reinterpret_cast<const uint8_t *>(bytes.data()) + off, bytes.size() - off);
		pkt_event ev;
		while (pkt_reader_next(rd.get(), &ev) == 1) {
			if (ev.type == PKT_EV_PACKET) {
				c.packets[static_cast<char>(ev.hdr.msg)]++;
				c.headers.push_back(ev.hdr);
				c.payloads.emplace_back(reinterpret_cast<const char *>(ev.payload), ev.payload_len);
			} else {
				c.bad++;
			}
		}
	} while (off < bytes.size());
	return c;
}

// Packets of a raw stream, split by their headers (for byte comparisons).
std::vector<std::string> split_packets(const std::string &b)
{
	std::vector<std::string> out;
	size_t off = 0;
	while (b.size() - off >= PKT_HDR_SIZE) {
		pkt_hdr h;
		pkt_hdr_decode(reinterpret_cast<const uint8_t *>(b.data()) + off, PKT_HDR_SIZE, &h);
		if (h.sync != PKT_SYNC || h.len > b.size() - off - PKT_HDR_SIZE)
			break;
		out.push_back(b.substr(off, PKT_HDR_SIZE + h.len));
		off += PKT_HDR_SIZE + h.len;
	}
	return out;
}

// Values of a statistics line of Coll main: lidar M, U and D, camera M, and the lidar
// list length.
struct coll_stat_line {
	unsigned ldr_m = 0;
	unsigned ldr_u = 0;
	unsigned ldr_d = 0;
	unsigned cam_m = 0;
	int list_ldr = -1;
};

std::vector<coll_stat_line> coll_stats(const std::string &out)
{
	std::vector<coll_stat_line> v;
	static const std::regex re(
		R"(Coll\(\d+\) [0-9.]+ LDR: M=(\d+) U=(\d+) D=(\d+) CAM: M=(\d+) .* List: ENC=\d+ LDR=(\d+) CAM=\d+)");
	auto u = [](const std::ssub_match &m) { return static_cast<unsigned>(std::stoul(m)); };
	for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
		v.push_back({u((*it)[1]), u((*it)[2]), u((*it)[3]), u((*it)[4]), std::stoi((*it)[5])});
	return v;
}

// An encoder feed of the test's own for the device shim: the configuration on every
// connection, then, on the event connection, a step every 2 ms until `events_ms` have
// passed, when the feed closes as a vanished device does.
class enc_feed {
public:
	enc_feed(const std::string &path, int events_ms) : path_(path), events_ms_(events_ms)
	{
		lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un sa{};
		sa.sun_family = AF_UNIX;
		std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
		if (::bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && ::listen(lfd_, 4) == 0)
			th_ = std::thread([this] { run(); });
	}
	~enc_feed()
	{
		stop_ = true;
		if (th_.joinable())
			th_.join();
		::close(lfd_);
		::unlink(path_.c_str());
	}
	bool ok() const { return th_.joinable(); }
	bool closed() const { return closed_; }

private:
	static void put(uint8_t *p, uint64_t v, int n)
	{
		for (int i = 0; i < n; i++)
			p[i] = static_cast<uint8_t>(v >> (8 * i));
	}
	void run()
	{
		int conns = 0;
		while (!stop_) {
			pollfd p = {lfd_, POLLIN, 0};
			if (::poll(&p, 1, 20) != 1)
				continue;
			int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd < 0)
				continue;
			uint8_t cfg[20] = {};
			put(cfg, 51200, 4);
			put(cfg + 4, 12800, 2);
			put(cfg + 6, 4, 2);
			put(cfg + 8, 2, 2);
			(void)!::write(fd, cfg, sizeof cfg);
			// The first connection only reads the configuration.
			if (++conns == 2)
				serve_events(fd);
			::close(fd);
		}
	}
	void serve_events(int fd)
	{
		int64_t end = now_ns(CLOCK_MONOTONIC) + int64_t(events_ms_) * 1000000;
		uint32_t step = 1000;
		while (!stop_ && now_ns(CLOCK_MONOTONIC) < end) {
			uint8_t ev[69] = {};
			int64_t mono = now_ns(CLOCK_MONOTONIC);
			ev[4] = 1;
			put(ev + 8, static_cast<uint64_t>(mono), 8);
			put(ev + 20, step, 4);
			put(ev + 24, static_cast<uint64_t>(mono), 8);
			put(ev + 32, static_cast<uint64_t>(now_ns(CLOCK_REALTIME)), 8);
			put(ev + 52, step * 1000, 4);
			if (::write(fd, ev, sizeof ev) != sizeof ev)
				break;
			step += 10;
			test_sleep_ms(2);
		}
		closed_ = true;
	}
	std::string path_;
	int events_ms_;
	int lfd_ = -1;
	std::thread th_;
	std::atomic<bool> stop_{false};
	std::atomic<bool> closed_{false};
};

class Sensorhub : public ::testing::Test {
protected:
	test_dir dir;
	test_proc sim;
	test_proc hub;

	std::string simdir() const { return dir.file("sim"); }

	void start_sim(std::vector<std::string> extra = {})
	{
		std::vector<std::string> argv = {bin_path("stationsim"), "--dir", simdir(), "--lidar-port", "0"};
		argv.insert(argv.end(), extra.begin(), extra.end());
		ASSERT_TRUE(sim.start(argv, {}, dir.path(), "sim"));
		ASSERT_TRUE(sim.wait_for("stationsim ready", 10000)) << sim.err();
	}

	std::vector<std::string> hub_env(const std::string &encoder = "", const std::string &camera = "")
	{
		return {
			"LD_PRELOAD=" + devsim_preload_value(lib_path("libdevsim.so")),
			"DEVSIM_ENCODER=" + (encoder.empty() ? simdir() + "/encoder.sock" : encoder),
			"DEVSIM_CAMERA=" + (camera.empty() ? simdir() + "/camera.sock" : camera),
			"QOR_CONFIG_FILE=" + simdir() + "/config.json",
		};
	}

	void start_hub(const std::vector<std::string> &env)
	{
		ASSERT_TRUE(hub.start({bin_path("sensorhub")}, env, dir.path(), "hub", dir.path()));
		ASSERT_TRUE(hub.wait_for("Enter main loop", 10000)) << hub.out() << hub.err();
	}

	// The station with collection on and the head turning at 30 deg/s, its segments
	// matched (those before the head turns are not).
	void start_turning_head()
	{
		ASSERT_NO_FATAL_FAILURE(start_sim({"--coll-ctl", "1"}));
		ASSERT_NO_FATAL_FAILURE(start_hub(hub_env()));
		ASSERT_TRUE(station_rotate_head(simdir() + "/board.tty", 30.0));
		auto turning = [&] {
			auto st = coll_stats(hub.out());
			return st.size() >= 2 && st.back().ldr_m > st[st.size() - 2].ldr_m + 200;
		};
		ASSERT_TRUE(wait_until(turning, 5000));
	}

	// Waits for n more statistics lines of sensorhub.
	void await_stat_lines(size_t n)
	{
		const size_t lines = coll_stats(hub.out()).size();
		ASSERT_TRUE(wait_until([&] { return coll_stats(hub.out()).size() >= lines + n; }, 5000));
	}

	std::string sim_ctl(const std::string &cmd)
	{
		int fd = connect_unix(simdir() + "/control.sock");
		if (fd < 0)
			return "";
		std::string line = cmd + "\n", reply;
		if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
			char c;
			pollfd p = {fd, POLLIN, 0};
			while (::poll(&p, 1, 2000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n')
				reply += c;
		}
		::close(fd);
		return reply;
	}

	// SIGTERM and the exit status.
	int stop_hub()
	{
		hub.signal(SIGTERM);
		return hub.wait_exit(10000);
	}

	void TearDown() override
	{
		if (hub.running())
			(void)stop_hub();
		if (sim.running()) {
			sim.signal(SIGTERM);
			(void)sim.wait_exit(5000);
		}
	}
};

} // namespace

TEST_F(Sensorhub, StartsInOrderAndStopsInOrderOnSigterm)
{
	start_sim();
	start_hub(hub_env());
	ASSERT_TRUE(hub.wait_for("Calc filter=0 valid_zone=[0.00 0.00]", 3000));
	EXPECT_EQ(stop_hub(), 0);

	std::string out = hub.out();
	std::string port = read_file(simdir() + "/config.json");
	std::smatch m;
	ASSERT_TRUE(std::regex_search(port, m, std::regex(R"("port":\s*(\d+))")));
	// The main thread's lines of start-up and shutdown, in this order (the workers'
	// enter lines come as they start).
	const std::vector<std::string> lines = {
		"Version:",
		"encoder config:\n    steps_per_revolution=51200\n    pulses_per_revolution=12800\n"
		"    steps_per_period=4\n    report_interval_ms=2\n    storages_count=1\n    last storages value=",
		"using lidar link=127.0.0.1:" + m[1].str() + "\n",
		"Output setup tcpsver on ':4001' OK\n",
		"Output setup tcpsver on ':4002' OK\n",
		"Output setup tcpsver on ':4003' OK\n",
		"Output setup tcpsver on ':4010' OK\n",
		"Enter main loop ",
		"signal 15 received\n",
		"Exit main loop\n",
		"Calc thread exit\n",
		"Output main thread exit\n",
		"Main Exit\n",
	};
	size_t pos = 0;
	for (const auto &l : lines) {
		size_t at = out.find(l, pos);
		ASSERT_NE(at, std::string::npos) << "missing or out of order: " << l << "\n" << out;
		pos = at + l.size();
	}
	EXPECT_EQ(out.rfind("Main Exit\n"), out.size() - 10) << "the last line";
	// Collection ends before Calc, and Calc before output.
	size_t calc_exit = out.find("Calc thread exit");
	EXPECT_LT(out.find("Coll main thread exit"), calc_exit);
	EXPECT_LT(out.find("Coll aux thread exit"), calc_exit);
	EXPECT_GT(out.find("Output aux thread exit"), calc_exit);
	EXPECT_GT(out.find("Output aux thread exit"), out.find("Exit main loop"));
	for (const char *t : {"Coll main", "Coll aux", "Calc", "Output main", "Output aux"}) {
		EXPECT_EQ(hub.count(std::string(t) + " thread exit\n"), 1) << t;
		EXPECT_EQ(hub.count(std::string(t) + " thread "), 2) << t << ": enter and exit";
	}
	EXPECT_EQ(hub.err().find("pthread_create"), std::string::npos);
}

TEST_F(Sensorhub, MissingConfigurationEndsWithStatus255)
{
	// No QOR_CONFIG_FILE: config.json of the working directory, which is missing.
	ASSERT_TRUE(hub.start({bin_path("sensorhub")}, {}, dir.path(), "hub", dir.path(), {"QOR_CONFIG_FILE"}));
	EXPECT_EQ(hub.wait_exit(10000), 255);
	EXPECT_EQ(hub.err(), "load config file failed, open/load config 'config.json' error, No such file or directory\n");
}

TEST_F(Sensorhub, MissingEncoderEndsWithStatus1)
{
	start_sim();
	ASSERT_TRUE(hub.start({bin_path("sensorhub")}, hub_env(dir.file("no-encoder.sock")), dir.path(), "hub",
			      dir.path()));
	EXPECT_EQ(hub.wait_exit(10000), 1);
	EXPECT_EQ(hub.err(), "open encoder device: No such file or directory\ncannot fetch encoder config\n");
	EXPECT_EQ(hub.out().find("using lidar link"), std::string::npos);
}

TEST_F(Sensorhub, BusyStreamPortEndsStartUpWithEveryThreadStopped)
{
	start_sim();
	int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int one = 1; // connections of earlier tests may still linger on the port
	::setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(PORT_PTS);
	sa.sin_addr.s_addr = htonl(INADDR_ANY);
	ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
	ASSERT_EQ(::listen(busy, 1), 0);

	ASSERT_TRUE(hub.start({bin_path("sensorhub")}, hub_env(), dir.path(), "hub", dir.path()));
	EXPECT_EQ(hub.wait_exit(10000), 1) << "the threads already running are stopped, not waited for forever";
	::close(busy);
	std::string out = hub.out();
	// The other threads print while the ports are set up, so only the order of the two lines is fixed.
	size_t ok = out.find("Output setup tcpsver on ':4003' OK\n");
	size_t busy_line = out.find("Output setup tcpsver on ':4010' error, Address already in use\n");
	ASSERT_NE(ok, std::string::npos) << out;
	ASSERT_NE(busy_line, std::string::npos) << out;
	EXPECT_LT(ok, busy_line) << out;
	EXPECT_EQ(hub.err().substr(hub.err().size() - 24), "init outp module failed\n");
	for (const char *t : {"Coll main", "Coll aux", "Calc"})
		EXPECT_EQ(hub.count(std::string(t) + " thread exit\n"), 1) << t;
	EXPECT_EQ(hub.count("Output main thread"), 0);
	EXPECT_EQ(hub.count("Enter main loop"), 0);
	// The ports opened before are released again.
	int again = tcp_connect(PORT_ENC, 200);
	EXPECT_LT(again, 0);
	if (again >= 0)
		::close(again);
}

TEST_F(Sensorhub, MissingCameraRunsOn)
{
	start_sim();
	start_hub(hub_env("", dir.file("no-camera.sock")));
	EXPECT_NE(hub.err().find("cannot open camera device, No such file or directory\n"), std::string::npos);
	EXPECT_TRUE(hub.wait_for("Sensor Active: ENC=1 LDR=1 CAM=0\n", 5000, true)) << hub.err();
	ctl_client ctl;
	ASSERT_TRUE(ctl.open());
	sensor_reply rep = ctl.status();
	EXPECT_EQ(rep.cam_active, 0);
	EXPECT_EQ(rep.cam_last_s, 0u);
	EXPECT_EQ(rep.enc_active, 1);
	EXPECT_EQ(stop_hub(), 0);
}

TEST_F(Sensorhub, LidarOffAtStartThenOn)
{
	start_sim({"--fault", "lidar-down"});
	start_hub(hub_env());
	ctl_client ctl;
	ASSERT_TRUE(ctl.open());
	ASSERT_TRUE(hub.wait_for("Sensor Active: ENC=1 LDR=0 CAM=1\n", 5000, true)) << hub.err();
	EXPECT_EQ(hub.count("lidar connected"), 0);

	ASSERT_EQ(sim_ctl("fault lidar-down off"), "ok");
	ASSERT_TRUE(hub.wait_for("lidar connected, send cmd to stream on rv=10\n", 6000)) << hub.out();
	EXPECT_TRUE(wait_until([&] { return ctl.status().ldr_active == 1; }, 4000));

	// A lost connection is taken up again, and the stream switched on again.
	ASSERT_EQ(sim_ctl("lidar-close"), "ok");
	ASSERT_TRUE(hub.wait_for("lidar disconnected\n", 4000));
	EXPECT_TRUE(wait_until([&] { return hub.count("lidar connected, send cmd to stream on rv=10\n") == 2; }, 6000))
		<< hub.out();
	EXPECT_EQ(stop_hub(), 0);
}

TEST_F(Sensorhub, ControlRequests)
{
	start_sim();
	start_hub(hub_env());
	ctl_client ctl;
	ASSERT_TRUE(ctl.open());

	sensor_reply rep = ctl.status();
	EXPECT_EQ(rep.status, 0);
	EXPECT_STREQ(rep.text, "ok");
	EXPECT_EQ(rep.pulses_per_revolution, 12800u);
	EXPECT_EQ(rep.steps_per_period, 4u);
	EXPECT_EQ(rep.coll_ctl, 0);
	EXPECT_EQ(rep.zero_degs, 0.0);
	EXPECT_NEAR(rep.p_offset_hori, 0.05, 1e-12);
	EXPECT_NEAR(rep.p_offset_vert, 0.12, 1e-12);
	EXPECT_EQ(rep.p_rot[5], -1.0);
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	int64_t now_us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
	EXPECT_LE(rep.ts_us, now_us);
	EXPECT_GT(rep.ts_us, now_us - 1000000) << "the monotonic clock of the same machine";
	// The simulated encoder reads the head's angle plus 37.25 degrees.
	EXPECT_TRUE(wait_until([&] { return std::fabs(ctl.status().angle_degs - 37.25) < 0.01; }, 3000));

	ASSERT_TRUE(ctl.ask(SENSOR_OP_SET_COLL, &rep, 5));
	EXPECT_EQ(rep.status, 0);
	EXPECT_EQ(rep.coll_ctl, 5);
	EXPECT_EQ(ctl.status().coll_ctl, 5);

	struct {
		double degs;
		const char *line;
		double zero_after;
	} zeros[] = {
		{90.0, "Sensor: Request set zero degs=90.0000 steps=12800.000\n", 90.0},
		{-90.0, "Sensor: Request set zero degs=-90.0000 steps=38400.000\n", -90.0},
		{450.0, "Sensor: Request set zero degs=450.0000 steps=12800.000\n", 90.0},
	};
	double zero_before = 0.0;
	for (const auto &z : zeros) {
		ASSERT_TRUE(ctl.ask(SENSOR_OP_SET_ZERO, &rep, 0, z.degs));
		EXPECT_EQ(rep.status, 0);
		EXPECT_EQ(rep.zero_degs, zero_before) << "the reply still shows the zero it replaced";
		EXPECT_NEAR(rep.angle_degs, std::remainder(37.25 - z.zero_after, 360.0), 0.01)
			<< "the head angle already uses the new zero";
		EXPECT_TRUE(hub.wait_for(z.line, 2000)) << hub.out();
		sensor_reply after = ctl.status();
		EXPECT_DOUBLE_EQ(after.zero_degs, z.zero_after) << z.degs;
		zero_before = after.zero_degs;
	}

	// Refused arguments change nothing.
	for (double bad : {std::nan(""), static_cast<double>(INFINITY), 1e300}) {
		ASSERT_TRUE(ctl.ask(SENSOR_OP_SET_ZERO, &rep, 0, bad));
		EXPECT_EQ(rep.status, 400) << bad;
		EXPECT_DOUBLE_EQ(ctl.status().zero_degs, 90.0) << bad;
	}

	ASSERT_TRUE(ctl.ask(SENSOR_OP_RESERVED, &rep));
	EXPECT_EQ(rep.status, 501);
	EXPECT_STREQ(rep.text, "Not implemented");
	ASSERT_TRUE(ctl.ask(7, &rep));
	EXPECT_EQ(rep.status, 400);
	EXPECT_STREQ(rep.text, "invalid opcode 7");
	EXPECT_EQ(rep.opcode, 7u);
	EXPECT_EQ(rep.pulses_per_revolution, 12800u) << "the state is reported as for a status request";
	EXPECT_EQ(rep.coll_ctl, 5);

	const std::string invalid("Invalid Request\0", 16);
	std::string set_coll_0(16, '\0');
	set_coll_0[0] = SENSOR_OP_SET_COLL;
	EXPECT_EQ(ctl.raw(set_coll_0.substr(0, 15)), invalid);
	EXPECT_EQ(ctl.raw(set_coll_0 + std::string(1, '\0')), invalid);
	EXPECT_EQ(hub.count("Sensor: Invalid Request\n"), 2);
	EXPECT_EQ(ctl.status().coll_ctl, 5) << "a wrong-size message changes nothing";

	// Six changes in a row go round the five-slot ring; each one is the one in force.
	for (int i = 1; i <= 6; i++) {
		double degs = 10.0 * i;
		ASSERT_TRUE(ctl.ask(SENSOR_OP_SET_ZERO, &rep, 0, degs));
		EXPECT_NEAR(ctl.status().zero_degs, degs, 1e-9) << i;
	}
	EXPECT_EQ(stop_hub(), 0);
}

TEST_F(Sensorhub, CollectionOffLetsOnlyEncoderRecordsThrough)
{
	start_sim();
	start_hub(hub_env());
	ASSERT_TRUE(station_rotate_head(simdir() + "/board.tty", 30.0));
	stream_client enc(PORT_ENC), ldr(PORT_LDR), img(PORT_IMG), pts(PORT_PTS);
	ASSERT_TRUE(enc.ok() && ldr.ok() && img.ok() && pts.ok());
	test_sleep_ms(1500);
	stream_check e = check_stream(enc.bytes());
	EXPECT_GT(e.packets['E'], 50);
	EXPECT_EQ(e.bad, 0) << "a new client starts at a packet boundary";
	// The reports are read in batches while collection is off, and none is left out:
	// the head turns, so each 2 ms report is a new step and goes out.
	std::vector<uint64_t> reports;
	for (const auto &p : e.payloads) {
		enc_payload ep;
		if (pkt_enc_decode(reinterpret_cast<const uint8_t *>(p.data()), p.size(), &ep) == 0)
			reports.push_back(ep.report_real_us);
	}
	ASSERT_GT(reports.size(), 50u);
	EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
	EXPECT_GE(static_cast<double>(reports.size()), 0.9 * static_cast<double>(reports.back() - reports.front()) / 2000.0);
	EXPECT_EQ(ldr.size() + img.size() + pts.size(), 0u);
	// The activity of lidar and camera is still seen.
	ASSERT_TRUE(hub.wait_for("Coll(0)", 2000));
	EXPECT_EQ(hub.err().find("Sensor Active: ENC=1 LDR=1 CAM=1"), std::string::npos);

	ctl_client ctl;
	ASSERT_TRUE(ctl.open());
	sensor_reply rep;
	// The lidar's segments are dated by the kernel's receive stamp, on this clock.
	timespec before_switch;
	ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before_switch), 0);
	const uint64_t switch_us = static_cast<uint64_t>(before_switch.tv_sec) * 1000000u +
				   static_cast<uint64_t>(before_switch.tv_nsec / 1000);
	ASSERT_TRUE(ctl.ask(SENSOR_OP_SET_COLL, &rep, 1));
	const auto switched = std::chrono::steady_clock::now();
	ASSERT_TRUE(wait_until([&] { return ldr.size() > 0; }, 2000));
	// The match wait (150 ms) and little more: the switch ends the batched reading at once.
	EXPECT_LT(std::chrono::steady_clock::now() - switched, std::chrono::milliseconds(400));
	ASSERT_TRUE(wait_until([&] { return pts.size() > 20000 && img.size() > 0; }, 5000));
	test_sleep_ms(300);
	for (auto *c : {&ldr, &img, &pts}) {
		stream_check s = check_stream(c->bytes());
		EXPECT_EQ(s.bad, 0);
		EXPECT_GT(s.packets.size(), 0u);
	}
	// Lidar segments arrive matched once the head turns.
	stream_check l = check_stream(ldr.bytes());
	ASSERT_GT(l.payloads.size(), 10u);
	int matched = 0, waited = 0;
	for (const auto &p : l.payloads) {
		ldr_hdr h;
		ASSERT_EQ(pkt_ldr_decode(reinterpret_cast<const uint8_t *>(p.data()), p.size(), &h), 0);
		matched += h.match_state == 2;
		waited += h.ts_us < switch_us;
	}
	EXPECT_GT(matched, 0);
	// None of the frames that waited in the socket while collection was off is handed
	// on: one receive took them all and dated them alike, late. The frames received
	// after the switch may share stamps on a busy machine; they arrived after it.
	EXPECT_EQ(waited, 0) << "of " << l.payloads.size();
	EXPECT_EQ(stop_hub(), 0);
}

TEST_F(Sensorhub, ThreeClientsGetIdenticalBytesAndAFourthIsClosed)
{
	start_sim({"--coll-ctl", "1"});
	start_hub(hub_env());
	ASSERT_TRUE(station_rotate_head(simdir() + "/board.tty", 30.0));
	std::vector<std::unique_ptr<stream_client>> c;
	for (int i = 0; i < 3; i++)
		c.push_back(std::make_unique<stream_client>(PORT_PTS));
	ASSERT_TRUE(wait_until([&] { return c[2]->size() > 0; }, 3000));
	stream_client fourth(PORT_PTS);
	EXPECT_TRUE(wait_until([&] { return fourth.closed(); }, 2000));
	EXPECT_EQ(fourth.size(), 0u);
	test_sleep_ms(1000);

	// Each client started at some packet; from the last one's first packet on, all
	// three streams are the same.
	std::vector<std::vector<std::string>> p;
	for (auto &cl : c)
		p.push_back(split_packets(cl->bytes()));
	size_t latest = 0;
	for (size_t i = 1; i < 3; i++)
		if (p[i].size() < p[latest].size())
			latest = i;
	ASSERT_GT(p[latest].size(), 20u);
	for (size_t i = 0; i < 3; i++) {
		auto it = std::find(p[i].begin(), p[i].end(), p[latest].front());
		ASSERT_NE(it, p[i].end()) << i;
		size_t off = static_cast<size_t>(it - p[i].begin());
		size_t n = std::min(p[i].size() - off, p[latest].size());
		ASSERT_GT(n, 20u);
		for (size_t k = 0; k < n; k++)
			ASSERT_EQ(p[i][off + k], p[latest][k]) << "client " << i << " packet " << k;
	}
	for (auto &cl : c)
		EXPECT_EQ(check_stream(cl->bytes()).bad, 0);
	EXPECT_EQ(stop_hub(), 0);
}

TEST_F(Sensorhub, StalledClientIsDroppedAndTheOthersGoOn)
{
	start_sim({"--coll-ctl", "1", "--scan-rate", "40"});
	start_hub(hub_env());
	ASSERT_TRUE(station_rotate_head(simdir() + "/board.tty", 60.0));
	// A client that never reads, with a small receive buffer.
	int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int small = 4096;
	::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(PORT_PTS);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
	stream_client reader(PORT_PTS);
	ASSERT_TRUE(reader.ok());

	// The stalled client fills its buffers, one send waits out the time-out and the
	// stalled client is closed: the reader's stream pauses for that while, then goes on.
	int64_t still_since = -1, longest_pause = 0;
	size_t last = 0;
	bool resumed = false;
	for (int t = 0; t < 12000 && !resumed; t += 50) {
		test_sleep_ms(50);
		size_t n = reader.size();
		if (n == last) {
			if (still_since < 0)
				still_since = t;
		} else {
			if (still_since >= 0)
				longest_pause = std::max<int64_t>(longest_pause, t - still_since);
			resumed = longest_pause >= 1000;
			still_since = -1;
		}
		last = n;
	}
	EXPECT_TRUE(resumed) << "no pause of the send time-out followed by more data; longest " << longest_pause;
	size_t before = reader.size();
	test_sleep_ms(500);
	EXPECT_GT(reader.size(), before) << "the reading client goes on";
	std::string rest;
	bool open = true;
	for (int i = 0; i < 100 && open; i++)
		open = tcp_read_some(stalled, rest, rest.size() + (1 << 20), 100);
	EXPECT_FALSE(open) << "the stalled client was closed after " << rest.size() << " bytes";
	EXPECT_EQ(check_stream(reader.bytes()).bad, 0);
	::close(stalled);
	EXPECT_EQ(stop_hub(), 0);
}

TEST_F(Sensorhub, EncoderThatFailsLeavesTheLidarFlowing)
{
	start_sim({"--coll-ctl", "1"});
	enc_feed feed(dir.file("enc.sock"), 1500);
	ASSERT_TRUE(feed.ok());
	start_hub(hub_env(dir.file("enc.sock")));
	ASSERT_TRUE(wait_until([&] { return feed.closed(); }, 5000));
	ASSERT_TRUE(hub.wait_for("read from encoder fd: Input/output error\n", 2000, true)) << hub.err();
	ASSERT_TRUE(hub.wait_for("Sensor Active: ENC=0 LDR=1 CAM=1\n", 5000, true)) << hub.err();

	// Segments still age out and go on unmatched: the list stays short and U grows.
	size_t seen = coll_stats(hub.out()).size();
	ASSERT_TRUE(wait_until([&] { return coll_stats(hub.out()).size() >= seen + 3; }, 5000));
	std::vector<coll_stat_line> st = coll_stats(hub.out());
	for (size_t i = seen; i < st.size(); i++)
		EXPECT_LT(st[i].list_ldr, 150) << "line " << i;
	EXPECT_GT(st.back().ldr_u, st[seen].ldr_u + 500);
	EXPECT_EQ(hub.count("read from encoder fd", true), 1) << "the error is printed once";
	EXPECT_EQ(stop_hub(), 0);
}

TEST_F(Sensorhub, WithoutClientsRecordsAreStillFreed)
{
	start_sim({"--coll-ctl", "1"});
	start_hub(hub_env());
	ASSERT_TRUE(station_rotate_head(simdir() + "/board.tty", 30.0));
	// Calc's statistics come every 10 s: two lines, with everything flowing.
	ASSERT_TRUE(wait_until([&] { return hub.count("Calc list IN:") >= 2; }, 25000));
	static const std::regex re(R"(Calc list IN: ldr=(\d+) cam=(\d+) enc=(\d+) OUT: ldr=(\d+) cam=(\d+) enc=(\d+) pts=(\d+) Ref: ENC=(\d+) LDR=(\d+) CAM=(\d+) PTS=(\d+))");
	std::string out = hub.out();
	int lines = 0;
	for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it, ++lines) {
		for (size_t k = 1; k <= 7; k++)
			EXPECT_LT(std::stoi((*it)[k]), 50) << "queue " << k << ": " << it->str();
		// Alive: at most what waits in the lists (400 ms of encoder steps, about 150 ms
		// of segments) plus a few on their way.
		EXPECT_LT(std::stoi((*it)[8]), 400) << it->str();
		EXPECT_LT(std::stoi((*it)[9]), 400) << it->str();
		EXPECT_LT(std::stoi((*it)[10]), 5) << it->str();
		EXPECT_LT(std::stoi((*it)[11]), 50) << it->str();
	}
	EXPECT_EQ(lines, 2);
	// And the pipeline did carry data meanwhile.
	std::vector<coll_stat_line> st = coll_stats(out);
	ASSERT_FALSE(st.empty());
	EXPECT_GT(st.back().ldr_m, 2000u);
	EXPECT_EQ(stop_hub(), 0);
}

// The camera goes away while segments flow at twice the lidar's rate: it is found silent,
// closed and tried again until it is back, and opened again; meanwhile no segment ages
// past the drop limit, since the device calls of the re-open do not hold up the matching.
TEST_F(Sensorhub, CameraOutageAndRecoveryCostNoLidarSegment)
{
	start_sim({"--coll-ctl", "1", "--scan-rate", "40", "--camera-fps", "5"});
	start_hub(hub_env());
	ASSERT_TRUE(station_rotate_head(simdir() + "/board.tty", 30.0));
	ASSERT_TRUE(wait_until([&] { auto st = coll_stats(hub.out()); return !st.empty() && st.back().cam_m > 0; }, 5000));
	ASSERT_EQ(sim_ctl("fault camera-gone on"), "ok");
	ASSERT_TRUE(hub.wait_for("camera delivers no frames, reopening it\n", 10000, true)) << hub.err();
	ASSERT_TRUE(hub.wait_for("cannot open camera device, ", 5000, true)) << hub.err();
	ASSERT_EQ(sim_ctl("fault camera-gone off"), "ok");
	ASSERT_TRUE(hub.wait_for("camera device opened\n", 8000)) << hub.out() << hub.err();
	unsigned cam_before = coll_stats(hub.out()).back().cam_m;
	ASSERT_TRUE(wait_until([&] { return coll_stats(hub.out()).back().cam_m > cam_before; }, 5000))
		<< "frames are matched again";
	EXPECT_EQ(hub.count("cannot open camera device", true), 1) << "one report per outage\n" << hub.err();
	std::vector<coll_stat_line> st = coll_stats(hub.out());
	EXPECT_GT(st.back().ldr_m, 5000u);
	for (size_t i = 0; i < st.size(); i++)
		EXPECT_EQ(st[i].ldr_d, 0u) << "line " << i;
	EXPECT_EQ(stop_hub(), 0);
}

// Four times the lidar's rate with the head turning: every segment becomes points, in
// order and without a gap, and none is dropped as stale.
TEST_F(Sensorhub, FourTimesTheLidarRateLosesNoSegment)
{
	// Sanitizer builds run several times slower: there the rate is halved.
	start_sim({"--coll-ctl", "1", "--scan-rate", STATION_SLOW == 1 ? "60" : "30"});
	start_hub(hub_env());
	ASSERT_TRUE(station_rotate_head(simdir() + "/board.tty", 30.0));
	stream_tap pts;
	ASSERT_TRUE(pts.open(PORT_PTS));
	test_sleep_ms(1000);
	size_t first = pts.count();
	test_sleep_ms(4000);
	std::vector<tap_packet> pk = pts.packets();
	pts.close();
	ASSERT_GT(pk.size(), first + 1);
	size_t gaps = 0;
	for (size_t i = first + 1; i < pk.size(); i++) {
		uint32_t prev = pk[i - 1].pts.scan * 22 + pk[i - 1].pts.segm;
		uint32_t cur = pk[i].pts.scan * 22 + pk[i].pts.segm;
		gaps += cur != prev + 1;
	}
	EXPECT_EQ(gaps, 0u);
	EXPECT_EQ(pts.bad(), 0u);
	EXPECT_GT(pk.size() - first, static_cast<size_t>(STATION_SLOW == 1 ? 4500 : 2200));
	for (const coll_stat_line &l : coll_stats(hub.out()))
		EXPECT_EQ(l.ldr_d, 0u);
	// Only the first segment, which starts no scan of this run, counts as a short scan.
	EXPECT_LE(hub.count("Calc warn lidar segms count", true), 1) << hub.err();
	EXPECT_EQ(stop_hub(), 0);
}

// The whole daemon stops for longer than the match wait (a machine that stalls), while
// the lidar and the encoder go on: the segments stamped just before the stall fall due
// in the first round after it, before the encoder reports that came meanwhile are read.
// They are matched once those reports are read, not handed on without a head angle.
TEST_F(Sensorhub, StallLongerThanTheMatchWaitLeavesNoSegmentUnmatched)
{
	ASSERT_NO_FATAL_FAILURE(start_turning_head());
	const unsigned first = coll_stats(hub.out()).back().ldr_u;
	for (int i = 0; i < 5; i++) {
		hub.signal(SIGSTOP);
		// Shorter than 250 ms: the segments due at the start of a longer stall would
		// end it past the drop limit.
		test_sleep_ms(160 + 12 * i);
		hub.signal(SIGCONT);
		ASSERT_NO_FATAL_FAILURE(await_stat_lines(2));
		EXPECT_EQ(coll_stats(hub.out()).back().ldr_d, 0u) << "stall " << i;
	}
	// Without the wait, stalls of 160 to 220 ms left 1 to 37 segments unmatched each; the
	// segment stamped between the last step read and the last report read, 1 in about 4
	// runs of five stalls.
	EXPECT_EQ(coll_stats(hub.out()).back().ldr_u - first, 0u) << hub.out();
	EXPECT_EQ(stop_hub(), 0);
}

TEST_F(Sensorhub, EncoderSilentWhileTheHeadTurnsLeavesNoSegmentUnmatched)
{
	ASSERT_NO_FATAL_FAILURE(start_turning_head());
	const coll_stat_line first = coll_stats(hub.out()).back();
	// A report source that falls silent (a starved driver) while the head turns: the
	// segments it has not dated yet wait for its next report, not only while reports are
	// known to be waiting.
	for (int i = 0; i < 4; i++) {
		ASSERT_EQ(sim_ctl("fault encoder-stall on"), "ok");
		test_sleep_ms(160 + 15 * i);
		ASSERT_EQ(sim_ctl("fault encoder-stall off"), "ok");
		ASSERT_NO_FATAL_FAILURE(await_stat_lines(2));
	}
	const coll_stat_line last = coll_stats(hub.out()).back();
	EXPECT_EQ(last.ldr_u - first.ldr_u, 0u) << hub.out();
	EXPECT_EQ(last.ldr_d - first.ldr_d, 0u);
	EXPECT_EQ(stop_hub(), 0);
}
