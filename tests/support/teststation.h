// Test support for end-to-end runs of the whole station on the simulator:
// stationsim, sensorhub under the device shim and ctrlweb started and stopped
// in order, the operator's API, the simulator's control socket, and a
// recorder of one stream port.
#pragma once

#include "stream/pkt.h"
#include "testproc.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Sanitizer builds run several times slower; waits grow by this factor.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int STATION_SLOW = 3;
#else
constexpr int STATION_SLOW = 1;
#endif

// The "NAME=value" entries of the simulator's env.sh ("export NAME='value'"
// lines, single quotes with '\'' for a quote). Unknown lines are skipped.
std::vector<std::string> station_parse_env(const std::string &text);

// One request line to a Unix stream socket and its one-line reply (without
// the line end), or "" when the socket does not answer within timeout_ms.
std::string station_unix_request(const std::string &path, const std::string &line, int timeout_ms = 2000);

// The parts of /api/device_status the tests look at.
struct station_status {
	bool ok = false; // a 200 reply with a JSON body
	std::string state, busyfor, msg;
	bool enc_online = false, ldr_online = false, cam_online = false, ctl_online = false;
	std::string enc_msg, ldr_msg, cam_msg, ctl_msg;
	double latest_angle = 0, zero_degs = 0, angle_degs = 0;
};
station_status station_parse_status(const std::string &json);

// A command reply's `code`, or -1 when the body is no JSON object with one.
int station_reply_code(const std::string &json);

// Sets the simulator's board (its serial line at `tty`) turning the head without end at
// `speed` degrees a second, as the control service would for a scan, without it.
// Returns false when the board does not acknowledge.
bool station_rotate_head(const std::string &tty, double speed);

// The station's three programs in one scratch directory. Logs are in the
// directory as <name>.out and <name>.err.
class station_run {
public:
	station_run() = default;
	~station_run();
	station_run(const station_run &) = delete;
	station_run &operator=(const station_run &) = delete;

	const test_dir &dir() const { return dir_; }
	std::string sim_dir() const { return dir_.file("sim"); }

	// stationsim with `args` (besides its run directory and a free lidar
	// port); waits for "stationsim ready" and reads env.sh.
	bool start_sim(const std::vector<std::string> &args, std::string *why);
	// sensorhub with the environment of env.sh; waits for its main loop.
	// A restart names its logs differently, so the first run's stay. `program`
	// replaces the build's sensorhub (another build of it, to compare).
	bool start_hub(std::string *why, const std::string &log_name = "sensorhub", const std::string &program = "");
	// ctrlweb on the simulator's configuration; waits for its main loop.
	bool start_web(std::string *why);
	bool start_all(const std::vector<std::string> &sim_args, std::string *why);

	// SIGTERM to ctrlweb, sensorhub and stationsim, in that order, each waited
	// for; returns "" when every one ended with status 0, else what went wrong.
	std::string stop_all(int timeout_ms = 10000);

	station_status status();
	// POST /api/control_scan with {"cmd": cmd}; the reply's code.
	int command(const std::string &cmd);
	// POST /api/update_control with {"control": body}; the reply's code.
	int update_control(const std::string &control_json);
	// Polls the status until the state is `state`; false after timeout_ms.
	bool wait_state(const std::string &state, int timeout_ms);

	// One line to the simulator's control socket; its reply line.
	std::string sim_cmd(const std::string &line);

	// Everything a failure report needs: the tails of the three logs.
	std::string logs() const;

	test_proc sim, hub, web;
	std::vector<std::string> hub_env;

private:
	test_dir dir_;
};

// Records the state seen by polling /api/device_status every `period_ms` in
// a thread of its own, with the instant of each change.
class state_watch {
public:
	struct change {
		int64_t t_us;    // monotonic instant of the first poll that saw it
		int64_t prev_us; // the last poll that still saw the one before (0: none)
		std::string state;
		std::string msg;
	};
	explicit state_watch(station_run *st, int period_ms = 50);
	~state_watch();
	state_watch(const state_watch &) = delete;
	state_watch &operator=(const state_watch &) = delete;

	std::vector<change> changes() const;
	std::string state() const;
	// Waits until the state is `state`; false after timeout_ms.
	bool wait_for(const std::string &state, int timeout_ms) const;
	// Waits until `state` has been seen since change index `from`.
	bool wait_seen(const std::string &state, size_t from, int timeout_ms) const;
	size_t size() const;
	// "INIT(need init) > ERROR(...) > ..." for failure messages.
	std::string history() const;
	// The states of the changes from index `from` on, without repeats.
	std::vector<std::string> states_since(size_t from) const;

private:
	void run(int period_ms);
	station_run *st_;
	mutable std::mutex lock_;
	std::vector<change> changes_;
	int64_t last_poll_us_ = 0;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

// A client of one stream port that records every checked packet with the
// instant it was taken out of the socket.
struct tap_packet {
	int64_t t_us = 0; // monotonic arrival
	uint8_t msg = 0;
	pts_hdr pts;                   // PTS packets
	std::vector<pts_point> points; // PTS packets, when points are kept
	enc_payload enc;               // ENC packets
	ldr_hdr ldr;                   // LDR packets
};

class stream_tap {
public:
	stream_tap() = default;
	~stream_tap();
	stream_tap(const stream_tap &) = delete;
	stream_tap &operator=(const stream_tap &) = delete;

	// Connects to 127.0.0.1:port and starts receiving. `keep_points` stores
	// the points of PTS packets. Returns false when the connect fails.
	bool open(int port, bool keep_points = false);
	void close();
	std::vector<tap_packet> packets() const;
	size_t count() const;
	// Bytes dropped while looking for a packet start, and packets refused
	// (CRC, compression): both stay 0 on a sound stream.
	size_t bad() const { return bad_.load(); }
	bool peer_closed() const { return closed_.load(); }

private:
	void run();
	int fd_ = -1;
	bool keep_points_ = false;
	mutable std::mutex lock_;
	std::vector<tap_packet> packets_;
	std::atomic<size_t> bad_{0};
	std::atomic<bool> closed_{false};
	std::atomic<bool> stop_{false};
	std::thread thread_;
};
