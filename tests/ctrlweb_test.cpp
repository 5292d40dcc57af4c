// ctrlweb end to end: the real program, its board on a pseudo-terminal driven
// by a small board double, sensorhub replaced by a double of the control
// socket, and the operator's API through real HTTP on port 4000.
#include "sercmd/sercmd_frame.h"
#include "base/clock.h"
#include "base/version.h"
#include "config/qor_config.h"
#include "msgq/msgq.h"
#include "boardpty.h"
#include "testnet.h"
#include "testproc.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using strings = std::vector<std::string>;
// The program under test always listens on this port; the port-taken case binds it first to make
// start-up fail.
constexpr int PORT = 4000;

// ---- board double -----------------------------------------------------------

// Answers the station's frames on the master side of a pseudo-terminal: a
// State report for every GETSTATE, the Param report for READPARAMS; a goto
// keeps the board "moving" for move_ms and then rests at the target.
class board_double {
public:
	// The pty line starts at construction, so path() is ready before SetUp writes the
	// configuration; an empty path means the line could not be set up.
	board_double()
	{
		// The first callback gets each frame the station writes; the second runs settle(), the
		// only place where a timed goto ends.
		line_.start([this](const board_bytes &f) { handle(f.data(), f.size()); }, [this] { settle(); });
	}
	~board_double() { line_.stop(); }

	const std::string &path() const { return line_.path(); }
	// Locked because settle() changes angle_ from the line's thread.
	double angle()
	{
		std::lock_guard<std::mutex> g(m_);
		return angle_;
	}
	// Commands received other than the periodic GETSTATE, as texts.
	strings commands()
	{
		std::lock_guard<std::mutex> g(m_);
		return cmds_;
	}
	// Searches a copy of the list; a command seen once stays seen, and repeats are not counted.
	bool saw(const std::string &cmd)
	{
		for (const auto &c : commands())
			if (c == cmd)
				return true;
		return false;
	}
	// Commands cross the line after the API has answered: wait for them.
	bool wait_saw(const std::string &cmd, int timeout_ms = 1000)
	{
		return wait_until([&] { return saw(cmd); }, timeout_ms);
	}
	// Only the newest command counts, so this fails if a later command has already followed the
	// awaited one.
	bool wait_last(const std::string &cmd, int timeout_ms = 1000)
	{
		return wait_until(
			[&] {
				strings c = commands();
				return !c.empty() && c.back() == cmd;
			},
			timeout_ms);
	}

	// When off, each GETSTATE is still read but gets no State report, so the station's board
	// status requests time out.
	std::atomic<bool> answer_state{true};
	// When off, a READPARAMS is still recorded as "misc R" but gets no Param report.
	std::atomic<bool> answer_params{true};
	std::atomic<int> st{1}; // starts waiting for INITOK, as after power-on
	// Read when a goto arrives, so a change affects only later gotos, not one already under way.
	std::atomic<int> move_ms{300};
	// Sent as payload byte 7 of every State report.
	std::atomic<int> letter{'A'};

private:
	// Called with m_ held. Unwritten payload bytes stay zero.
	void send_state()
	{
		board_bytes p(10, 0);
		p[0] = static_cast<uint8_t>(st.load());
		// Hundredths of a degree as a signed big-endian pair: -30.0 gives -3000, sent as 0xF4
		// 0x48.
		int16_t a = static_cast<int16_t>(std::lround(angle_ * 100));
		p[2] = static_cast<uint8_t>(static_cast<uint16_t>(a) >> 8);
		p[3] = static_cast<uint8_t>(a);
		p[5] = 250; // 25.0 degrees
		p[6] = 12;
		p[7] = static_cast<uint8_t>(letter.load());
		p[8] = 'X';
		line_.write_raw(board_frame('A', 'S', p));
	}
	void send_params()
	{
		// device_info later reports these bytes as motor_decl_ratio 50, motor_elec_gears 256,
		// limit_soft_max 180, limit_soft_min -180, selfcheck_param 77 and selfcheck_base 9.
		board_bytes p(17, 0);
		p[0] = 50;               // gear
		p[1] = 0x01, p[2] = 0x00; // elec_gear 256
		p[3] = 0x07, p[4] = 0x08; // limit max 180.0
		p[5] = 0xF8, p[6] = 0xF8; // limit min -180.0
		p[10] = 77;              // learn first
		p[12] = 9;               // learn second
		line_.write_raw(board_frame('A', 'P', p));
	}
	// Frames are told apart only by length and byte 2: 6 bytes with 'C' is a misc command, 11
	// bytes with 'M' a motion. Any other frame is dropped without a record.
	void handle(const uint8_t *f, size_t len)
	{
		std::lock_guard<std::mutex> g(m_);
		if (len == 6 && f[2] == 'C') {
			char type = static_cast<char>(f[3]);
			// GETSTATE is answered but not recorded, so the station's periodic polling does not
			// fill commands().
			if (type == 'A') {
				if (answer_state)
					send_state();
				return;
			}
			// Recorded before any reply, even when answer_params is off.
			cmds_.push_back(std::string("misc ") + type);
			if (type == 'R' && answer_params)
				send_params();
			// INITOK only leaves the power-on state 1; in any other state it changes nothing.
			if (type == 'I' && st == 1)
				st = 0;
		} else if (len == 11 && f[2] == 'M') {
			// Bytes 5-6 are a signed big-endian value, bytes 7-8 an unsigned speed in tenths. For
			// example, 0xFC 0x18 and 0x00 0xC8 give -1000 and 200, recorded as "goto -10.00 20.0".
			int16_t v = static_cast<int16_t>(f[5] << 8 | f[6]);
			uint16_t sp = static_cast<uint16_t>(f[7] << 8 | f[8]);
			char buf[64];
			// Byte 3 'A' with byte 4 'P' is a stop. It rests the board at once and leaves angle_
			// where it was, because only settle() takes target_.
			if (f[3] == 'A' && f[4] == 'P') {
				snprintf(buf, sizeof(buf), "stop");
				st = 0;
			} else if (f[3] == 'A') {
				snprintf(buf, sizeof(buf), "goto %.2f %.1f", v / 100.0, sp / 10.0);
				target_ = v / 100.0;
				st = 2;
				// With move_ms 300 the goto rests 300000 µs from now, at the first settle() after
				// that.
				rest_at_us_ = qor_mono_us() + move_ms * 1000LL;
			} else {
				// A rotate's value is recorded as a raw integer, not in hundredths.
				snprintf(buf, sizeof(buf), "rotate %d %.1f", v, sp / 10.0);
				st = 2;
				// A rotation never ends by time; only a stop returns it to state 0.
				rest_at_us_ = INT64_MAX;
			}
			cmds_.push_back(buf);
		}
	}
	// A goto in progress ends at its time.
	void settle()
	{
		std::lock_guard<std::mutex> g(m_);
		// At the deadline the angle jumps to the target. Reports sent during the move show state 2
		// with the old angle.
		if (st == 2 && qor_mono_us() >= rest_at_us_) {
			st = 0;
			angle_ = target_;
		}
	}

	std::mutex m_;
	strings cmds_;
	// 37.5 is the power-on angle; start-up has to move it to the park position.
	double angle_ = 37.5, target_ = 0.0;
	int64_t rest_at_us_ = 0;
	// Last: its thread calls the members above and is stopped before they go.
	board_pty line_;
};

// ---- sensorhub double -------------------------------------------------------

constexpr double ENCODER_OFFSET = 2.5;

// The REP side of the control socket with healthy sensors. The encoder reads
// the board double's angle shifted by its mounting offset, less the zero it
// was given: aligned once the zero equals the offset. Remembers the zero and
// the collection switch.
class sensor_double {
public:
	// The board must outlive this double, because every reply reads its angle.
	explicit sensor_double(board_double *board) : board_(board)
	{
		// On failure no thread runs and ok() is false, which start() asserts.
		if (msgq_open_reply(&sock_) != 0)
			return;
		thread_ = std::thread([this] { run(); });
	}
	// stop_ is checked once per loop turn, so the join waits at most one 2 ms sleep or one reply.
	~sensor_double()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
	}
	bool ok() const { return sock_.valid(); }
	// Requests other than the status poll, as texts.
	strings requests()
	{
		std::lock_guard<std::mutex> g(m_);
		return reqs_;
	}
	int coll()
	{
		std::lock_guard<std::mutex> g(m_);
		return coll_;
	}

	// Collection switches get a reply of the wrong size (a failed exchange).
	std::atomic<bool> fail_coll{false};
	// Copied into every reply's cam_active.
	std::atomic<int> cam_active{1};

private:
	// Polls without blocking and sleeps 2 ms when nothing is waiting, so stop_ is seen quickly.
	// Each received request gets exactly one reply, as the REP side of the exchange needs.
	void run()
	{
		while (!stop_) {
			uint8_t buf[64];
			size_t len = 0;
			if (msgq_recv_nowait(sock_, buf, sizeof(buf), &len) != 0) {
				qor_sleep_us(2000);
				continue;
			}
			sensor_request req;
			// An undecodable request still gets the invalid-request bytes, so the exchange
			// completes.
			if (sensor_request_decode(buf, len, &req) != 0) {
				(void)msgq_send(sock_, sensor_invalid_request, sizeof(sensor_invalid_request));
				continue;
			}
			// Held until the reply is sent, so requests() and coll() never see a request only
			// partly applied.
			std::lock_guard<std::mutex> g(m_);
			if (req.opcode == SENSOR_OP_SET_COLL) {
				reqs_.push_back("coll " + std::to_string(req.coll));
				// The request is recorded but coll_ keeps its old value. The station sees a failed
				// exchange, and coll() shows that the switch did not land.
				if (fail_coll) {
					(void)msgq_send(sock_, sensor_invalid_request, sizeof(sensor_invalid_request));
					continue;
				}
				coll_ = req.coll;
			} else if (req.opcode == SENSOR_OP_SET_ZERO) {
				char t[48];
				snprintf(t, sizeof(t), "zero %.4f", req.zero_degs);
				reqs_.push_back(t);
				zero_ = req.zero_degs;
			}
			// Status polls and other opcodes reach this point unrecorded and get the same full
			// report.
			sensor_reply rep;
			rep.ts_us = qor_mono_us();
			rep.opcode = req.opcode;
			snprintf(rep.text, sizeof(rep.text), "ok");
			// The last switch that succeeded.
			rep.coll_ctl = coll_;
			rep.enc_active = 1;
			rep.pulses_per_revolution = 51200;
			rep.steps_per_period = 4;
			rep.enc_last_s = static_cast<uint32_t>(qor_mono_us() / 1000000);
			// With the board at -30 and zero 2.5 this gives -30 + 2.5 - 2.5 = -30. Before any zero
			// is set, the power-on 37.5 reads as 40.
			rep.angle_degs = board_->angle() + ENCODER_OFFSET - zero_;
			rep.zero_degs = zero_;
			rep.ldr_active = 1;
			rep.cam_active = cam_active;
			rep.p_offset_hori = 0.125;
			rep.p_offset_vert = -0.5;
			// Ones at indices 0, 4 and 8 give the 3x3 identity, which device_info reports as
			// lidar_rot [1,0,0,0,1,0,0,0,1].
			for (int i = 0; i < 9; i++)
				rep.p_rot[i] = i % 4 == 0 ? 1.0 : 0.0;
			uint8_t out[SENSOR_REPLY_SIZE];
			sensor_reply_encode(rep, out);
			(void)msgq_send(sock_, out, sizeof(out));
		}
	}

	board_double *board_;
	msgq_sock sock_;
	std::thread thread_;
	std::atomic<bool> stop_{false};
	std::mutex m_;
	strings reqs_;
	int coll_ = 0;
	// Starts at 0, so the encoder reads ENCODER_OFFSET away from the board until the station sets
	// a zero.
	double zero_ = 0.0;
};

// ---- helpers ----------------------------------------------------------------

// The scan store of the tests' configurations (the default is the board's).
std::string g_store;

// g_store must be set first, as SetUp does. The serial and store paths go in unescaped. The angles
// -30/30 and speeds 5/20 are behind the moves the tests expect, such as "goto -30.00 20.0" to park
// and "goto 30.00 5.0" to scan.
std::string config_text(const std::string &serial, int baudrate)
{
	return "{\"control\":{\"type\":\"QOR\",\"sn\":\"QOR2026\",\"serial\":\"" + serial +
	       "\",\"baudrate\":" + std::to_string(baudrate) +
	       ",\"scan_speed\":5,\"zero_speed\":20,\"scan_start_angle\":-30,\"scan_stop_angle\":30},"
	       "\"lidar\":{\"type\":\"H1\",\"ip\":\"127.0.0.1\",\"p_offset_hori\":0,\"p_offset_vert\":0,"
	       "\"p_rot\":[1,0,0,0,1,0,0,0,1],\"valid_zone\":[-10,10]},"
	       "\"camera\":{},\"calculate\":{},\"store\":{\"path\":\"" +
	       g_store + "\"}}";
}

// code stays -1 and msg empty when the body is not JSON or lacks those fields. The raw headers are
// kept for header().
struct api_result {
	int http = -1;
	int code = -1;
	std::string msg;
	std::string body;
	std::string headers;
};

// One HTTP request with a 5 s timeout. code and msg are taken from the JSON body, and the whole
// body is kept for json_at.
api_result call(const std::string &method, const std::string &path, const std::string &body = "")
{
	http_reply r = http_request(PORT, method, path, body, 5000);
	api_result a;
	a.http = r.status;
	a.body = r.body;
	a.headers = r.headers;
	// A plain-text body such as "Bad Request" does not parse and leaves code at -1.
	cJSON *j = cJSON_Parse(r.body.c_str());
	if (j) {
		cJSON *c = cJSON_GetObjectItem(j, "code");
		cJSON *m = cJSON_GetObjectItem(j, "msg");
		a.code = cJSON_IsNumber(c) ? c->valueint : -1;
		a.msg = cJSON_IsString(m) ? m->valuestring : "";
		cJSON_Delete(j);
	}
	return a;
}

api_result post(const std::string &path, const std::string &body)
{
	return call("POST", path, body);
}

// A value of a reply, by a path of object keys.
std::string json_at(const std::string &body, std::initializer_list<const char *> keys)
{
	// A body that is not JSON, a missing key or a non-object on the way gives "<missing>". Strings
	// come back without quotes and anything else as unformatted JSON, so 2.5 gives "2.5", true
	// gives "true" and an array gives "[-10,10]".
	cJSON *root = cJSON_Parse(body.c_str());
	cJSON *j = root;
	for (const char *k : keys)
		j = j ? cJSON_GetObjectItemCaseSensitive(j, k) : nullptr;
	std::string out = "<missing>";
	if (cJSON_IsString(j)) {
		out = j->valuestring;
	} else if (j) {
		char *t = cJSON_PrintUnformatted(j);
		out = t;
		free(t);
	}
	// cJSON_Delete ignores a null root, so a body that did not parse is fine here.
	cJSON_Delete(root);
	return out;
}

// Sends a fresh status request on every call.
std::string scan_state()
{
	return json_at(call("GET", "/api/device_status").body, {"scan", "state"});
}

// Polls scan_state() through wait_until until it matches or timeout_ms runs out.
bool wait_state(const std::string &state, int timeout_ms)
{
	return wait_until([&] { return scan_state() == state; }, timeout_ms);
}

// ---- fixture ----------------------------------------------------------------

class CtrlWeb : public testing::Test {
protected:
	// The board double already exists as a member, so its pty path goes into a fresh
	// configuration; each test starts the program itself.
	void SetUp() override
	{
		ASSERT_FALSE(board.path().empty());
		// Keeps the store inside this test's directory; config_text reads it.
		g_store = dir.file("scans");
		cfg_path = dir.file("config.json");
		ASSERT_TRUE(write_file(cfg_path, config_text(board.path(), 115200)));
	}

	// The sensor double starts before the program, so the control socket answers from the first
	// poll. Without it the sensors stay offline. "Main loop enter" means configuration, serial
	// line and HTTP all came up.
	void start(bool with_sensor = true)
	{
		if (with_sensor) {
			sensor = std::make_unique<sensor_double>(&board);
			ASSERT_TRUE(sensor->ok());
		}
		// HOME is the test directory, which is where config_network writes .ip.
		ASSERT_TRUE(proc.start({bin_path("ctrlweb")},
				       {"QOR_CONFIG_FILE=" + cfg_path, "HOME=" + dir.path(),
					"QOR_OTP_FILE=" + dir.file("no-otp")},
				       dir.path(), "ctrlweb"));
		ASSERT_TRUE(proc.wait_for("Main loop enter\n", 5000)) << proc.out() << proc.err();
	}
	// READY comes only after init, alignment and parking, several board moves in all, hence the 15
	// s.
	void start_ready()
	{
		start();
		ASSERT_TRUE(wait_state("READY", 15000)) << proc.out() << proc.err();
	}
	// A program that a test already stopped is left alone; otherwise SIGTERM must end it with exit
	// 0.
	void TearDown() override
	{
		if (proc.running()) {
			proc.signal(SIGTERM);
			EXPECT_EQ(proc.wait_exit(5000), 0) << proc.err();
		}
	}

	// Members are destroyed in reverse order: the program goes before the sensor double, the board
	// double and finally the directory.
	test_dir dir;
	std::string cfg_path;
	board_double board;
	std::unique_ptr<sensor_double> sensor;
	test_proc proc;
};

// One refused request: the body to send, and the code and msg its reply must carry.
struct refusal {
	const char *body;
	int code;
	const char *msg;
};

// Refusals arrive as HTTP 200 with the error in the JSON code; each case is traced by its body.
void expect_refusals(const char *path, std::initializer_list<refusal> cases)
{
	for (const auto &c : cases) {
		SCOPED_TRACE(c.body);
		api_result r = post(path, c.body);
		EXPECT_EQ(r.http, 200);
		EXPECT_EQ(r.code, c.code);
		EXPECT_EQ(r.msg, c.msg);
	}
}

// ---- start-up and shutdown -------------------------------------------------

TEST_F(CtrlWeb, ReachesReadyThroughInitOkAlignmentAndParkThenStopsOnSigterm)
{
	start_ready();
	strings cmds = board.commands();
	ASSERT_GE(cmds.size(), 5u);
	// Reading the params is the first thing sent to the board.
	EXPECT_EQ(cmds[0], "misc R");
	EXPECT_TRUE(board.saw("misc I"));
	// Moves on the way through alignment, at zero speed and then at scan speed. The last move
	// parks at the start angle -30 at zero speed.
	EXPECT_TRUE(board.saw("goto -10.00 20.0"));
	EXPECT_TRUE(board.saw("goto 0.00 5.0"));
	EXPECT_EQ(cmds.back(), "goto -30.00 20.0");
	// The encoder's zero ends at its offset (a report caught mid-move may
	// cost an extra correction on the way).
	strings zeros = sensor->requests();
	ASSERT_FALSE(zeros.empty());
	// 2.5000 equals ENCODER_OFFSET, the zero at which the encoder matches the board.
	EXPECT_EQ(zeros.back(), "zero 2.5000");
	EXPECT_TRUE(proc.wait_for("Control: Online sensor=1(ENC=1 LDR=1 CAM=1) control=1\n", 3000));
	// The version line must open the output, at position 0.
	EXPECT_EQ(proc.out().rfind("Version:" + std::string(qor_version()) + "\n", 0), 0u);

	ASSERT_TRUE(proc.signal(SIGTERM));
	EXPECT_EQ(proc.wait_exit(5000), 0);
	// Signal 15 is SIGTERM. Its notice must come directly before the main loop ends.
	EXPECT_NE(proc.out().find("received signal 15\nMain loop end\n"), std::string::npos) << proc.out();
}

TEST_F(CtrlWeb, WithoutSensorhubStartsAndReportsTheSensorsOffline)
{
	start(false);
	// Only the sensor part of the line is checked; the text after "control=" is left open.
	EXPECT_TRUE(proc.wait_for("Control: Online sensor=0(ENC=0 LDR=0 CAM=0) control=", 3000));
	EXPECT_TRUE(wait_state("ERROR", 3000));
	api_result st = call("GET", "/api/device_status");
	EXPECT_EQ(json_at(st.body, {"scan", "msg"}), "encoder/lidar/camera offline");
	EXPECT_EQ(json_at(st.body, {"encoder", "msg"}), "cannot get encoder state");
	api_result info = call("GET", "/api/device_info");
	// Without the sensor's status, device_info refuses with 503.
	EXPECT_EQ(info.code, 503);
	EXPECT_EQ(info.msg, "collect status timeout");

	// sensorhub comes up later: the station recovers by itself.
	sensor = std::make_unique<sensor_double>(&board);
	// Assigned to the fixture member, so the fixture tears this double down too.
	EXPECT_TRUE(wait_state("READY", 15000));
}

TEST_F(CtrlWeb, StartUpFailuresEndWithStatus255)
{
	// Each case lists the text expected on stdout and stderr. hold_port occupies port 4000 before
	// the start.
	struct {
		const char *name;
		std::string config;
		bool hold_port;
		strings out, err;
	} cases[] = {
		{"configuration missing", "", false, {}, {"load config file failed, open/load config '"}},
		{"unsupported baud rate", config_text(board.path(), 250000), false, {},
		 {"unsupport baudrate=250000\n", "sercmd_create '" + board.path() + ":250000' error, Invalid argument\n"}},
		{"port 4000 taken", config_text(board.path(), 115200), true,
		 {"[webws] Could not listen on 'http://0.0.0.0:4000/ws'\n"},
		 {"webws_svr_create_with_http 'http://0.0.0.0:4000/ws' failed, another instance still running?\n"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Removed first, so the case with an empty config runs with no file at all.
		unlink(cfg_path.c_str());
		if (!c.config.empty()) {
			ASSERT_TRUE(write_file(cfg_path, c.config));
		}
		int holder = -1;
		if (c.hold_port) {
			holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
			int one = 1;
			// SO_REUSEADDR lets the bind succeed while an earlier test's connections linger;
			// listen makes the port really taken.
			setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
			struct sockaddr_in a = {};
			a.sin_family = AF_INET;
			a.sin_port = htons(PORT);
			a.sin_addr.s_addr = htonl(INADDR_ANY);
			ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
			ASSERT_EQ(listen(holder, 4), 0);
		}
		test_proc p;
		ASSERT_TRUE(p.start({bin_path("ctrlweb")}, {"QOR_CONFIG_FILE=" + cfg_path, "HOME=" + dir.path()},
				    dir.path(), c.name));
		// Every start-up failure exits with 255 and never reaches the main loop.
		EXPECT_EQ(p.wait_exit(5000), 255);
		for (const auto &l : c.out) {
			EXPECT_NE(p.out().find(l), std::string::npos) << p.out();
		}
		for (const auto &l : c.err) {
			EXPECT_NE(p.err().find(l), std::string::npos) << p.err();
		}
		EXPECT_EQ(p.out().find("Main loop enter"), std::string::npos);
		if (holder >= 0)
			close(holder);
		// Whatever was opened is closed again: the board's line can be
		// claimed by the next program at once.
		test_proc again;
		// A valid configuration again: the second program must get the same pty and port at once.
		ASSERT_TRUE(write_file(cfg_path, config_text(board.path(), 115200)));
		ASSERT_TRUE(again.start({bin_path("ctrlweb")}, {"QOR_CONFIG_FILE=" + cfg_path, "HOME=" + dir.path()},
					dir.path(), std::string(c.name) + "-again"));
		EXPECT_TRUE(again.wait_for("Main loop enter\n", 5000)) << again.err();
		// SIGINT, signal 2, ends the program as cleanly as SIGTERM.
		again.signal(SIGINT);
		EXPECT_EQ(again.wait_exit(5000), 0);
		EXPECT_NE(again.out().find("received signal 2\n"), std::string::npos);
	}
}

// ---- read-only endpoints ----------------------------------------------------

TEST_F(CtrlWeb, ReadOnlyEndpointsAnswerAnyMethod)
{
	start_ready();
	// The root gives the same JSON for any method.
	for (const char *method : {"GET", "POST", "PUT"}) {
		SCOPED_TRACE(method);
		api_result root = call(method, "/");
		EXPECT_EQ(root.http, 200);
		EXPECT_EQ(root.body, "{\"code\":0,\"msg\":\"ok\"}");
		EXPECT_NE(root.headers.find("Content-Type: application/json"), std::string::npos);
	}

	qor_config cfg{};
	char err[QOR_CONFIG_ERR_SIZE];
	// qor_config_load takes its path from QOR_CONFIG_FILE, so the variable is set only around the
	// load.
	setenv("QOR_CONFIG_FILE", cfg_path.c_str(), 1);
	ASSERT_EQ(qor_config_load(&cfg, err, sizeof(err)), 0) << err;
	unsetenv("QOR_CONFIG_FILE");
	char *want = qor_config_dump_to_json(&cfg);
	api_result conf = call("GET", "/api/get_config");
	EXPECT_EQ(conf.http, 200);
	// Must equal, byte for byte, the library's own dump of the same file.
	EXPECT_EQ(conf.body, want);
	free(want);

	// Needs all live sources. Encoder values and the lidar offsets and rotation come from the
	// sensor double's reply, and limits, gears and self-check from the board's Param report.
	api_result info = call("GET", "/api/device_info");
	EXPECT_EQ(info.code, 0);
	EXPECT_EQ(info.msg, "OK");
	struct {
		std::initializer_list<const char *> path;
		std::string want;
	} fields[] = {
		{{"device", "model"}, "QOR-AX"},
		{{"device", "sn"}, "QOR2026-000000"},
		{{"device", "hwver"}, "v1.2"},
		{{"device", "swver"}, qor_version()},
		{{"device", "network"}, "192.168.0.100/24"},
		{{"encoder", "resolution"}, "51200"},
		{{"encoder", "multi"}, "4"},
		{{"encoder", "aligned"}, "true"},
		{{"encoder", "aligned_raw"}, "2.5"},
		{{"lidar", "model"}, "H1"},
		{{"lidar", "ip"}, "127.0.0.1"},
		{{"lidar", "port"}, "2111"},
		{{"lidar", "valid_zone"}, "[-10,10]"},
		{{"camera", "device"}, "/dev/video0"},
		{{"camera", "capture_fps"}, "1"},
		{{"control", "swver"}, "v1.2"},
		{{"control", "scan_start_angle"}, "-30"},
		{{"control", "limit_soft_max"}, "180"},
		{{"control", "limit_soft_min"}, "-180"},
		{{"control", "motor_decl_ratio"}, "50"},
		{{"control", "motor_elec_gears"}, "256"},
		{{"control", "selfcheck_param"}, "77"},
		{{"control", "selfcheck_base"}, "9"},
		{{"parameters", "lidar", "lidar_offset_hori"}, "0.125"},
		{{"parameters", "lidar", "lidar_rot"}, "[1,0,0,0,1,0,0,0,1]"},
		{{"parameters", "camera"}, "{}"},
		{{"parameters", "body2world", "b2w_offset"}, "[0,0,0]"},
	};
	// The first key names the section in a failure message.
	for (const auto &f : fields) {
		EXPECT_EQ(json_at(info.body, f.path), f.want) << *f.path.begin();
	}
	// code and msg close the object.
	EXPECT_NE(info.body.find(",\"code\":0,\"msg\":\"OK\"}"), std::string::npos);

	api_result st = call("GET", "/api/device_status");
	EXPECT_EQ(st.code, 0);
	EXPECT_EQ(json_at(st.body, {"encoder", "online"}), "true");
	EXPECT_EQ(json_at(st.body, {"encoder", "zero_degs"}), "2.5");
	// -30 + 2.5 - 2.5: the parked board angle read through the aligned encoder.
	EXPECT_EQ(json_at(st.body, {"encoder", "latest_angle"}), "-30");
	EXPECT_EQ(json_at(st.body, {"control", "online"}), "true");
	EXPECT_EQ(json_at(st.body, {"control", "angle_degs"}), "-30");
	EXPECT_EQ(json_at(st.body, {"scan", "busyfor"}), "");
	EXPECT_EQ(json_at(st.body, {"scan", "msg"}), "ready for everything");
}

TEST_F(CtrlWeb, DeviceInfoWaitsForEachLiveSource)
{
	// Both board reports are withheld before start, so device_info gets nothing from the board.
	board.answer_state = false;
	board.answer_params = false;
	start();
	auto info = [] { return call("GET", "/api/device_info"); };
	// The message names the missing source: status first, then params once status answers.
	EXPECT_TRUE(wait_until([&] { return info().msg == "control board status timeout"; }, 3000));
	EXPECT_EQ(info().code, 503);
	board.answer_state = true;
	EXPECT_TRUE(wait_until([&] { return info().msg == "control board params timeout"; }, 3000));
	board.answer_params = true; // INIT asks again
	// code 0 only once every source has answered.
	EXPECT_TRUE(wait_until([&] { return info().code == 0; }, 3000));
}

// ---- settings ---------------------------------------------------------------

TEST_F(CtrlWeb, ConfigNetworkChecksAndWritesTheNetworkFile)
{
	start();
	// The case with ip "bad" and cidr 7 shows that cidr is checked before the address; cidr must
	// be a number from 8 to 24.
	expect_refusals("/api/config_network",
			{
				{"{}", 400, "Filed 'network' not found or is not object"},
				{"{\"network\":\"10.0.0.5\"}", 400, "Filed 'network' not found or is not object"},
				{"{\"network\":{\"ip\":\"10.0.0.5\",\"cidr\":30}}", 400,
				 "network.cidr is not valid, must be in [8 - 24]"},
				{"{\"network\":{\"ip\":\"bad\",\"cidr\":7}}", 400,
				 "network.cidr is not valid, must be in [8 - 24]"},
				{"{\"network\":{\"ip\":\"10.0.0.5\",\"cidr\":\"16\"}}", 400,
				 "network.cidr is not valid, must be in [8 - 24]"},
				{"{\"network\":{\"ip\":\"10.192.168.0.1\"}}", 400, "network.ip is not valid address"},
				{"{\"network\":{\"ip\":5}}", 400, "network.ip is not valid address"},
				{"{\"network\":{}}", 400, "network.ip is not valid address"},
				{"{\"network\":{\"ip\":\"192.168.0.77\",\"cidr\":16}}", 400,
				 "network.ip should not use reserved ip range[192.168.0.x]"},
			});
	// access fails while .ip does not exist.
	EXPECT_NE(access(dir.file(".ip").c_str(), F_OK), 0) << "no refused request wrote the file";

	// With no cidr the address gets /24, as the file shows.
	api_result ok = post("/api/config_network", "{\"network\":{\"ip\":\"10.0.0.5\"}}");
	EXPECT_EQ(ok.code, 0);
	EXPECT_EQ(ok.msg, "need reboot to apply");
	// One newline-ended line, address/cidr; the next request replaces it.
	EXPECT_EQ(read_file(dir.file(".ip")), "10.0.0.5/24\n");
	EXPECT_TRUE(proc.wait_for("HTTP request add ip address '10.0.0.5/24'\n", 1000));
	EXPECT_EQ(post("/api/config_network", "{\"network\":{\"ip\":\"172.16.1.2\",\"cidr\":8}}").code, 0);
	EXPECT_EQ(read_file(dir.file(".ip")), "172.16.1.2/8\n");
	// device_info answers 0 only once every source is live, and it then reports the network from
	// the file.
	ASSERT_TRUE(wait_until([] { return call("GET", "/api/device_info").code == 0; }, 15000));
	EXPECT_EQ(json_at(call("GET", "/api/device_info").body, {"device", "network"}), "172.16.1.2/8");

	// A HOME where the file cannot be written.
	chmod(dir.path().c_str(), 0500);
	if (access(dir.path().c_str(), W_OK) != 0) { // root writes anyway
		api_result fail = post("/api/config_network", "{\"network\":{\"ip\":\"10.0.0.9\"}}");
		EXPECT_EQ(fail.code, 500);
		EXPECT_EQ(fail.msg, "config network address failed, Permission denied");
	}
	// Restored so the directory can be removed afterwards.
	chmod(dir.path().c_str(), 0700);
}

TEST_F(CtrlWeb, UpdateControlIsAllOrNothingAndReparksFromReady)
{
	// Started ready, so a change of start angle shows as a re-park.
	start_ready();
	// Every refused request must leave this file exactly as it was.
	std::string before = read_file(cfg_path);
	expect_refusals("/api/update_control",
			{
				{"{}", 400, "Filed 'control' not found or is not object"},
				{"{\"control\":[]}", 400, "Filed 'control' not found or is not object"},
				{"{\"control\":{\"scan_speed\":25}}", 400, "Filed 'control.scan_speed' out of limits"},
				{"{\"control\":{\"scan_speed\":0.4}}", 400, "Filed 'control.scan_speed' out of limits"},
				{"{\"control\":{\"zero_speed\":120.5}}", 400, "Filed 'control.zero_speed' out of limits"},
				{"{\"control\":{\"scan_start_angle\":-181}}", 400,
				 "Filed 'control.scan_start_angle' out of limits"},
				{"{\"control\":{\"scan_stop_angle\":180.01}}", 400,
				 "Filed 'control.scan_stop_angle' out of limits"},
				{"{\"control\":{\"watching_angle\":true}}", 400, "Field 'control.watching_angle' is not number"},
				{"{\"control\":{\"scan_speed\":10,\"zero_speed\":\"fast\"}}", 400,
				 "Field 'control.zero_speed' is not number"},
				{"{\"control\":{\"scan_start_angle\":100,\"scan_stop_angle\":102}}", 400,
				 "Invalid range of scan start/top angle"},
			});
	EXPECT_EQ(read_file(cfg_path), before);
	EXPECT_EQ(json_at(call("GET", "/api/get_config").body, {"control", "scan_start_angle"}), "-30")
		<< "refused values are not kept in memory either";
	EXPECT_EQ(scan_state(), "READY");

	// Limits are inclusive; no move when the start angle stays.
	api_result ok = post("/api/update_control", "{\"control\":{\"watching_angle\":-180,\"scan_speed\":20}}");
	EXPECT_EQ(ok.code, 0);
	EXPECT_EQ(ok.msg, "ok");
	EXPECT_EQ(scan_state(), "READY");
	// The file is written with tab indentation, hence the tab after the colon.
	EXPECT_NE(read_file(cfg_path).find("\"watching_angle\":\t-180"), std::string::npos) << read_file(cfg_path);

	// Counted before the update, so the moves of the re-park show as growth.
	size_t moves = board.commands().size();
	EXPECT_EQ(post("/api/update_control", "{\"control\":{\"scan_start_angle\":-20}}").code, 0);
	// Already BUSY when the reply arrives: the re-park began before the API answered.
	EXPECT_EQ(scan_state(), "BUSY");
	EXPECT_TRUE(wait_state("READY", 5000));
	// The re-park goes to the new start angle at zero speed.
	EXPECT_TRUE(board.wait_last("goto -20.00 20.0"));
	EXPECT_GT(board.commands().size(), moves);
}

TEST_F(CtrlWeb, UpdateCalibrationChecksEveryPartFirst)
{
	start();
	std::string before = read_file(cfg_path);
	// The second case has a valid sn beside a bad b2w_rot and is still refused with the file
	// untouched: every part is checked before any is written.
	expect_refusals("/api/update_calib_parameters",
			{
				{"{\"device\":{\"sn\":5}}", 400, "Filed 'device.sn' is not string"},
				{"{\"device\":{\"sn\":\"N\"},\"body2world\":{\"b2w_rot\":[1,2]}}", 400,
				 "Field 'body2world.b2w_rot' is not array or size mismatch"},
				{"{\"body2world\":{\"b2w_offset\":3}}", 400,
				 "Field 'body2world.b2w_offset' is not array or size mismatch"},
				{"{\"lidar\":{\"lidar_offset_hori\":\"x\"}}", 400, "Filed 'lidar.lidar_offset_hori' is not number"},
				{"{\"lidar\":{\"lidar_offset_vert\":null}}", 400, "Filed 'lidar.lidar_offset_vert' is not number"},
				{"{\"lidar\":{\"lidar_rot\":[1,2,3,4,5,6,7,8]}}", 400,
				 "Field 'lidar.lidar_rot' is not array or size mismatch"},
				{"{\"lidar\":{\"valid_zone\":[1,2,3]}}", 400, "Field 'lidar.valid_zone' is not array or size mismatch"},
			});
	EXPECT_EQ(read_file(cfg_path), before);

	api_result ok = post("/api/update_calib_parameters",
			     "{\"device\":{\"sn\":\"QOR2099\"},\"lidar\":{\"lidar_offset_vert\":0.75,"
			     "\"valid_zone\":[-20,20]},\"body2world\":{\"b2w_offset\":[1,2,3]}}");
	EXPECT_EQ(ok.code, 0);
	EXPECT_EQ(ok.msg, "ok");
	qor_config cfg{};
	char err[QOR_CONFIG_ERR_SIZE];
	setenv("QOR_CONFIG_FILE", cfg_path.c_str(), 1);
	ASSERT_EQ(qor_config_load(&cfg, err, sizeof(err)), 0) << err;
	unsetenv("QOR_CONFIG_FILE");
	// device.sn is stored as the control section's sn, and lidar_offset_vert as
	// lidar.p_offset_vert.
	EXPECT_STREQ(cfg.control.sn, "QOR2099");
	EXPECT_EQ(cfg.lidar.p_offset_vert, 0.75);
	EXPECT_EQ(cfg.lidar.valid_zone[0], -20.0);
	EXPECT_EQ(cfg.calculate.b2w_offset[2], 3.0);
	EXPECT_EQ(post("/api/update_calib_parameters", "{}").code, 0) << "every part is optional";
}

// ---- scan commands ----------------------------------------------------------

TEST_F(CtrlWeb, ScanCommandsFollowTheState)
{
	start_ready();
	const char *scan = "/api/control_scan";
	// SCAN_STOP while READY is accepted with code 0 and changes nothing.
	expect_refusals(scan, {
				      {"{}", 400, "Filed 'cmd' not found or is not string"},
				      {"{\"cmd\":1}", 400, "Filed 'cmd' not found or is not string"},
				      {"{\"cmd\":\"FLY\"}", 400, "unsupported cmd='FLY'"},
				      {"{\"cmd\":\"CLEAR_ERROR\"}", 403, "cannot clear error, not supported"},
				      {"{\"cmd\":\"SCAN_STOP\"}", 0, "ok"},
			      });

	// Watch and back.
	EXPECT_EQ(post(scan, "{\"cmd\":\"SCAN_WATCH\"}").msg, "ok");
	// Watch moves to 0 at zero speed; the configuration sets no watching_angle.
	EXPECT_TRUE(board.wait_last("goto 0.00 20.0"));
	// The state is not READY while that move runs, so every start is refused with 403.
	expect_refusals(scan, {
				      {"{\"cmd\":\"SCAN_START\"}", 403, "cannot start scan, not ready"},
				      {"{\"cmd\":\"SCAN_WATCH\"}", 403, "cannot start watch, not ready"},
				      {"{\"cmd\":\"ALIGN_ZERO\"}", 403, "cannot align zero, not ready"},
			      });
	ASSERT_TRUE(wait_state("WATCH", 5000));
	// Collection is switched on once WATCH is reached.
	EXPECT_EQ(sensor->coll(), 1);
	EXPECT_EQ(post(scan, "{\"cmd\":\"SCAN_STOP\"}").code, 0);
	// Switched off before the stop's reply, so no waiting is needed.
	EXPECT_EQ(sensor->coll(), 0);
	ASSERT_TRUE(wait_state("READY", 5000));

	// A scan that runs to its end.
	EXPECT_EQ(post(scan, "{\"cmd\":\"SCAN_START\"}").code, 0);
	// A scan runs to the stop angle 30 at scan speed 5.
	EXPECT_TRUE(board.wait_last("goto 30.00 5.0"));
	EXPECT_EQ(sensor->coll(), 1);
	EXPECT_EQ(scan_state(), "SCAN");
	// With move_ms 300 the scan ends by itself, and collection goes off.
	ASSERT_TRUE(wait_state("READY", 5000));
	EXPECT_EQ(sensor->coll(), 0);

	// A scan stopped half-way.
	board.move_ms = 5000;
	EXPECT_EQ(post(scan, "{\"cmd\":\"SCAN_START\"}").code, 0);
	api_result stop = post(scan, "{\"cmd\":\"SCAN_STOP\"}");
	EXPECT_EQ(stop.code, 0);
	EXPECT_EQ(stop.msg, "ok");
	// The stop reaches the board as a stop frame after the API has answered.
	EXPECT_TRUE(board.wait_last("stop"));
	EXPECT_EQ(sensor->coll(), 0);
	api_result busy = call("GET", "/api/device_status");
	// BUSY with busyfor READY: after the stop the station is on its way back to READY.
	EXPECT_EQ(json_at(busy.body, {"scan", "state"}), "BUSY");
	EXPECT_EQ(json_at(busy.body, {"scan", "busyfor"}), "READY");
	// A second stop while BUSY is refused.
	EXPECT_EQ(post(scan, "{\"cmd\":\"SCAN_STOP\"}").msg, "cannot stop, not in scan or watch state");
	// Only gotos sent from now on use this. A return move sent while it was 5000 still rests after
	// 5 s, hence the 8 s wait.
	board.move_ms = 300;
	ASSERT_TRUE(wait_state("READY", 8000));

	// Align again from READY: self-check, then the whole way up.
	api_result align = post(scan, "{\"cmd\":\"ALIGN_ZERO\"}");
	EXPECT_EQ(align.code, 0);
	EXPECT_EQ(align.msg, "init to align device");
	EXPECT_TRUE(board.wait_saw("misc C"));
	EXPECT_EQ(scan_state(), "INIT");
	EXPECT_TRUE(wait_state("READY", 15000));
}

TEST_F(CtrlWeb, ScanStartWithoutCollectionIsRefused)
{
	start_ready();
	size_t cmds = board.commands().size();
	// Every collection switch fails from here on.
	sensor->fail_coll = true;
	api_result r = post("/api/control_scan", "{\"cmd\":\"SCAN_START\"}");
	EXPECT_EQ(r.code, 500);
	// A fixed text, followed by the failure's detail.
	EXPECT_EQ(r.msg.rfind("cannot start scan, sensor collection on failed, ", 0), 0u) << r.msg;
	EXPECT_EQ(scan_state(), "READY");
	// 300 ms gives any move started by mistake time to reach the board.
	test_sleep_ms(300);
	EXPECT_EQ(board.commands().size(), cmds) << "the head did not move";

	// A lost switch-off at the end of a watch is repeated until it lands.
	sensor->fail_coll = false;
	EXPECT_EQ(post("/api/control_scan", "{\"cmd\":\"SCAN_WATCH\"}").code, 0);
	ASSERT_TRUE(wait_state("WATCH", 5000));
	sensor->fail_coll = true;
	// Stop still answers 0 even though switching collection off fails.
	EXPECT_EQ(post("/api/control_scan", "{\"cmd\":\"SCAN_STOP\"}").code, 0);
	test_sleep_ms(500);
	// The sensor recorded the switch but kept 1.
	EXPECT_EQ(sensor->coll(), 1);
	sensor->fail_coll = false;
	// The station repeats the switch-off by itself once the sensor accepts it.
	EXPECT_TRUE(wait_until([&] { return sensor->coll() == 0; }, 2000));
}

// ---- HTTP-level refusals ------------------------------------------------------

TEST_F(CtrlWeb, MalformedRequestsAreRefusedAtTheHttpLevel)
{
	start();
	// A GET to a POST-only endpoint is a plain-text 404.
	http_reply get = http_request(PORT, "GET", "/api/control_scan");
	EXPECT_EQ(get.status, 404);
	EXPECT_EQ(get.body, "Not Found");
	EXPECT_TRUE(proc.wait_for("HTTP unsupported method='GET' uri='/api/control_scan'\n", 1000, true));

	EXPECT_EQ(http_request(PORT, "GET", "/api/nothing").status, 404);

	for (const char *path :
	     {"/api/control_scan", "/api/update_control", "/api/config_network", "/api/update_calib_parameters"}) {
		SCOPED_TRACE(path);
		// Truncated JSON is refused at the HTTP level with a plain-text body.
		http_reply bad = http_request(PORT, "POST", path, "{\"cmd\":");
		EXPECT_EQ(bad.status, 400);
		EXPECT_EQ(bad.body, "Bad Request");
		EXPECT_EQ(bad.headers.find("application/json"), std::string::npos);
	}
	EXPECT_TRUE(proc.wait_for("HTTP request method='POST' uri='/api/control_scan' is not valid json\n", 1000, true));
	// An empty body is not valid JSON either.
	EXPECT_EQ(http_request(PORT, "POST", "/api/control_scan", "").status, 400);

	// 70 KiB of string inside valid JSON is refused with 400, and the server keeps serving.
	std::string huge = "{\"cmd\":\"" + std::string(70 * 1024, 'x') + "\"}";
	http_reply big = http_request(PORT, "POST", "/api/control_scan", huge);
	EXPECT_EQ(big.status, 400);
	EXPECT_EQ(big.body, "Bad Request");
	EXPECT_EQ(call("GET", "/").code, 0) << "still serving";
}

// ---- the stored scans --------------------------------------------------------

// A scan as the recorder leaves it in the store.
void put_scan(const std::string &store, const std::string &id, const std::string &ply, const std::string &meta)
{
	// mkdir fails if the directory exists, so each id can be put only once.
	ASSERT_EQ(mkdir((store + "/" + id).c_str(), 0755), 0);
	ASSERT_TRUE(write_file(store + "/" + id + "/scan.ply", ply));
	ASSERT_TRUE(write_file(store + "/" + id + "/preview.png", "PNG"));
	ASSERT_TRUE(write_file(store + "/" + id + "/meta.json", meta));
	ASSERT_EQ(mkdir((store + "/" + id + "/frames").c_str(), 0755), 0);
	ASSERT_TRUE(write_file(store + "/" + id + "/frames/000001.jpg", "JPG"));
}

// Gives the value after "Name: " up to the next CRLF, so "Content-Length: 12\r\n" yields "12". The
// search is case-sensitive; "<missing>" if the name is absent.
std::string header(const std::string &headers, const std::string &name)
{
	size_t at = headers.find(name + ": ");
	if (at == std::string::npos)
		return "<missing>";
	// With no CRLF after the match, end is npos and substr takes the rest.
	size_t end = headers.find("\r\n", at);
	return headers.substr(at + name.size() + 2, end - at - name.size() - 2);
}

TEST_F(CtrlWeb, ScansAreListedStreamedAndDeletedByCheckedIds)
{
	const std::string store = dir.file("scans");
	ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
	// 8 << 20 = 8388608 bytes of a varying pattern rather than zeros, so truncated or altered
	// bytes fail the equality check below.
	std::string ply(8 << 20, '\0');
	for (size_t i = 0; i < ply.size(); i++)
		ply[i] = static_cast<char>(i * 7 / 3);
	// The meta's "id" is ignored; the listing uses the directory name.
	put_scan(store, "20260101-000000", ply, R"({"points": 5, "incomplete": false, "id": "other"})");
	// A scan whose meta is not JSON is still listed.
	put_scan(store, "20260102-000000", "ply", "not json");
	// Outside the store: none of the bad paths below may reach it.
	ASSERT_TRUE(write_file(dir.file("secret.txt"), "secret"));
	// Left by a recorder killed in the middle of a scan: never listed, removed at start.
	ASSERT_EQ(mkdir((store + "/.tmp-20260103-000000").c_str(), 0755), 0);
	start();
	// The program removed the leftover directory at start.
	EXPECT_NE(access((store + "/.tmp-20260103-000000").c_str(), F_OK), 0);

	api_result list = call("GET", "/api/scans");
	EXPECT_EQ(list.http, 200);
	EXPECT_EQ(list.code, 0);
	EXPECT_EQ(json_at(list.body, {"recorder", "recording"}), "false");
	cJSON *root = cJSON_Parse(list.body.c_str());
	cJSON *scans = cJSON_GetObjectItem(root, "scans");
	ASSERT_EQ(cJSON_GetArraySize(scans), 2) << list.body;
	// Listed in descending id order, the larger id first.
	EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(scans, 0), "id")->valuestring, "20260102-000000");
	cJSON *older = cJSON_GetArrayItem(scans, 1);
	EXPECT_STREQ(cJSON_GetObjectItem(older, "id")->valuestring, "20260101-000000") << "the store's name counts";
	// points is taken from meta.json.
	EXPECT_EQ(cJSON_GetObjectItem(older, "points")->valueint, 5);
	cJSON_Delete(root);

	// A null body means the content is not compared in the loop; scan.ply is compared in full
	// afterwards.
	const struct {
		const char *file, *type, *body;
	} files[] = {
		{"scan.ply", "application/octet-stream", nullptr},
		{"preview.png", "image/png", "PNG"},
		{"meta.json", "application/json", nullptr},
		{"frames/000001.jpg", "image/jpeg", "JPG"},
	};
	for (const auto &f : files) {
		SCOPED_TRACE(f.file);
		http_reply r = http_request(PORT, "GET", std::string("/api/scans/20260101-000000/") + f.file, "", 10000);
		EXPECT_EQ(r.status, 200);
		EXPECT_EQ(header(r.headers, "Content-Type"), f.type);
		EXPECT_EQ(header(r.headers, "Content-Length"), std::to_string(r.body.size()));
		if (f.body) {
			EXPECT_EQ(r.body, f.body);
		}
	}
	// The whole 8 MiB file must arrive unchanged; it gets a 10 s timeout.
	EXPECT_TRUE(http_request(PORT, "GET", "/api/scans/20260101-000000/scan.ply", "", 10000).body == ply);

	// Encoded slashes, NUL bytes, dot segments, the .tmp directory, unknown or empty ids, a bare
	// directory and an absent frame must all give 404, with no body showing the secret.
	for (const char *bad : {"/api/scans/..", "/api/scans/../secret.txt", "/api/scans/..%2fsecret.txt",
				"/api/scans/..%2F..%2Fsecret.txt/meta.json", "/api/scans/20260101-000000%2fmeta.json",
				"/api/scans/20260101-000000/../../secret.txt", "/api/scans/20260101-000000/..%2f..%2fsecret.txt",
				"/api/scans/%00/meta.json", "/api/scans/20260101-000000%00/meta.json",
				"/api/scans/.tmp-20260103-000000/meta.json", "/api/scans/nosuch/meta.json",
				"/api/scans/20260101-000000/", "/api/scans/20260101-000000/frames/1.jpg",
				"/api/scans//meta.json", "/api/scansx"}) {
		SCOPED_TRACE(bad);
		http_reply r = http_request(PORT, "GET", bad);
		EXPECT_EQ(r.status, 404);
		EXPECT_EQ(r.body.find("secret"), std::string::npos);
	}
	// The store answers only GET on the list and DELETE on a scan id.
	EXPECT_EQ(http_request(PORT, "POST", "/api/scans", "{}").status, 404);
	EXPECT_EQ(http_request(PORT, "DELETE", "/api/scans/..").status, 404);

	// A client that requests the large file and reads nothing holds up no
	// other request: the file is sent from the web library's thread.
	int slow = tcp_connect(PORT);
	ASSERT_GE(slow, 0);
	// A raw request, so the reply can be left unread.
	std::string req = "GET /api/scans/20260101-000000/scan.ply HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
	ASSERT_EQ(send(slow, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
	// 300 ms lets the server start sending before the timed request.
	qor_sleep_us(300000);
	int64_t t0 = qor_mono_us();
	EXPECT_EQ(call("GET", "/api/device_status").code, 0);
	// A status answer within 0.5 s shows the unread download blocks nothing.
	EXPECT_LT(qor_mono_us() - t0, 500000);
	close(slow);

	api_result del = call("DELETE", "/api/scans/20260101-000000");
	EXPECT_EQ(del.http, 200);
	EXPECT_EQ(del.code, 0);
	EXPECT_EQ(http_request(PORT, "GET", "/api/scans/20260101-000000/meta.json").status, 404);
	// Deleting the same id again gives 404.
	EXPECT_EQ(call("DELETE", "/api/scans/20260101-000000").http, 404);
	EXPECT_EQ(json_at(call("GET", "/api/scans").body, {"scans"}).find("20260101"), std::string::npos);
	// The delete removed only the scan; the file beside the store is unchanged.
	EXPECT_EQ(read_file(dir.file("secret.txt")), "secret");
}

} // namespace
