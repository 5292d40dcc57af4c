// Test support: the whole station on the simulator.
#include "teststation.h"

#include "base/clock.h"
#include "sercmd/sercmd_frame.h"
#include "stream/pkt_reader.h"
#include "testnet.h"

#include <cjson/cJSON.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

// Port of ctrlweb's HTTP API, used by status, command and update_control. start_sim also checks
// that nothing already listens on it.
constexpr int API_PORT = 4000;

using json_ptr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

// A text that does not parse gives an empty pointer. The helpers below accept that, because member
// returns null for a null object.
json_ptr parse_json(const std::string &text)
{
	return json_ptr(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
}

// Null-tolerant lookup, so a missing section such as "encoder" gives the helpers' defaults instead
// of a crash.
const cJSON *member(const cJSON *obj, const char *key)
{
	return obj ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
}

std::string str_of(const cJSON *obj, const char *key)
{
	const cJSON *v = member(obj, key);
	// "" when the key is missing or its value is not a string.
	return cJSON_IsString(v) ? v->valuestring : "";
}

double num_of(const cJSON *obj, const char *key)
{
	const cJSON *v = member(obj, key);
	// 0.0 when missing or not a number, so a missing angle cannot be told from a real zero.
	return cJSON_IsNumber(v) ? v->valuedouble : 0.0;
}

bool bool_of(const cJSON *obj, const char *key)
{
	// Only a JSON true counts; false, 1, "true" or a missing key all give false.
	return cJSON_IsTrue(member(obj, key));
}

// Returns the last `lines` lines. The loop runs up to lines+1 times because a trailing newline is
// found first. For "a\nb\nc\n" with 2: pos goes 6→5→3→1, giving "\nb\nc\n". Fewer lines than asked
// give the whole text; empty text gives "".
std::string tail(const std::string &text, size_t lines)
{
	size_t pos = text.size();
	for (size_t n = 0; pos > 0 && n <= lines; n++) {
		pos = text.rfind('\n', pos - 1);
		if (pos == std::string::npos) {
			pos = 0;
			break;
		}
	}
	return text.substr(pos);
}

} // namespace

// Value unquoting: each ' toggles quoting, and outside quotes a backslash takes the next character
// as is. For export A='x'\''y' the value traces as x, then the escaped ', then y, giving A=x'y.
std::vector<std::string> station_parse_env(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		const std::string pre = "export ";
		// rfind at position 0 is a prefix test.
		if (line.rfind(pre, 0) != 0)
			continue;
		// The first '=' ends the name, so values may contain '=' but names may not.
		size_t eq = line.find('=');
		if (eq == std::string::npos)
			continue;
		std::string value;
		bool quoted = false;
		for (size_t i = eq + 1; i < line.size(); i++) {
			char c = line[i];
			if (c == '\'')
				quoted = !quoted;
			else if (c == '\\' && !quoted && i + 1 < line.size())
				value += line[++i];
			else
				value += c;
		}
		if (!quoted) // an unterminated quote: not a line we wrote
			out.push_back(line.substr(pre.size(), eq - pre.size()) + "=" + value);
	}
	return out;
}

// One connection per call. Sends the line plus "\n", then reads until a newline or the deadline.
// Anything after the first newline is dropped, and a reply that never ends its line gives "".
std::string station_unix_request(const std::string &path, const std::string &line, int timeout_ms)
{
	int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return "";
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	// sun_path also needs room for the terminating NUL, copied by the memcpy below.
	if (path.size() >= sizeof(sa.sun_path)) {
		::close(fd);
		return "";
	}
	std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
	std::string reply;
	std::string req = line + "\n";
	if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
	    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
		// An absolute deadline, so every poll round draws on one time budget.
		int64_t end = qor_mono_us() + int64_t{timeout_ms} * 1000;
		while (reply.find('\n') == std::string::npos) {
			int64_t left = end - qor_mono_us();
			pollfd p{fd, POLLIN, 0};
			// The +1 ms keeps poll from getting 0 while time remains: 500 µs left gives poll(…,
			// 1). A poll time-out or error ends reading.
			if (left <= 0 || ::poll(&p, 1, static_cast<int>(left / 1000) + 1) <= 0)
				break;
			char buf[512];
			ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
			// A closed peer or error stops reading with whatever arrived.
			if (r <= 0)
				break;
			reply.append(buf, static_cast<size_t>(r));
		}
	}
	::close(fd);
	size_t nl = reply.find('\n');
	return nl == std::string::npos ? "" : reply.substr(0, nl);
}

// ok depends only on a "scan" object being present. The other fields are filled from their own
// sections either way, and missing ones keep defaults.
station_status station_parse_status(const std::string &json)
{
	station_status s;
	json_ptr doc = parse_json(json);
	if (!cJSON_IsObject(doc.get()))
		return s;
	const cJSON *scan = member(doc.get(), "scan");
	const cJSON *enc = member(doc.get(), "encoder");
	const cJSON *ldr = member(doc.get(), "lidar");
	const cJSON *cam = member(doc.get(), "camera");
	const cJSON *ctl = member(doc.get(), "control");
	s.ok = cJSON_IsObject(scan);
	s.state = str_of(scan, "state");
	s.busyfor = str_of(scan, "busyfor");
	s.msg = str_of(scan, "msg");
	s.enc_online = bool_of(enc, "online");
	s.ldr_online = bool_of(ldr, "online");
	s.cam_online = bool_of(cam, "online");
	s.ctl_online = bool_of(ctl, "online");
	s.enc_msg = str_of(enc, "msg");
	s.ldr_msg = str_of(ldr, "msg");
	s.cam_msg = str_of(cam, "msg");
	s.ctl_msg = str_of(ctl, "msg");
	s.latest_angle = num_of(enc, "latest_angle");
	s.zero_degs = num_of(enc, "zero_degs");
	s.angle_degs = num_of(ctl, "angle_degs");
	return s;
}

int station_reply_code(const std::string &json)
{
	json_ptr doc = parse_json(json);
	const cJSON *code = member(doc.get(), "code");
	// -1 for unparsable text, a missing code or a non-numeric one.
	return cJSON_IsNumber(code) ? code->valueint : -1;
}

// ---------------------------------------------------------------------------

station_run::~station_run()
{
	// A test that failed half-way still leaves nothing running: SIGTERM
	// first, so the daemons release the fixed ports and the IPC path.
	for (test_proc *p : {&web, &hub, &sim}) {
		// Only children still running get SIGTERM. A child that outlives the 5 s wait is left to
		// test_proc's destructor.
		if (p->running()) {
			p->signal(SIGTERM);
			(void)p->wait_exit(5000);
		}
	}
}

bool station_run::start_sim(const std::vector<std::string> &args, std::string *why)
{
	// The station's ports are fixed: a second station on this machine would
	// answer our requests, and its programs ours.
	for (int port : {API_PORT, 4001, 4002, 4003, 4010}) {
		// A successful connect means something already listens on that port.
		int fd = tcp_connect(port, 0);
		if (fd >= 0) {
			::close(fd);
			*why = "port " + std::to_string(port) + " is taken: another station runs on this machine";
			return false;
		}
	}
	std::vector<std::string> argv = {bin_path("stationsim"), "--dir", sim_dir(), "--lidar-port", "0",
					 "--devsim-lib", lib_path("libdevsim.so")};
	argv.insert(argv.end(), args.begin(), args.end());
	// env.sh is read only after the ready line; start_hub needs hub_env from it.
	if (!sim.start(argv, {}, dir_.path(), "stationsim") ||
	    !sim.wait_for("stationsim ready", 10000 * STATION_SLOW)) {
		*why = "stationsim did not start:\n" + sim.err();
		return false;
	}
	hub_env = station_parse_env(read_file(dir_.file("sim/env.sh")));
	// Fewer than four parsed entries is taken as an incomplete file.
	if (hub_env.size() < 4) {
		*why = "env.sh is incomplete:\n" + read_file(dir_.file("sim/env.sh"));
		return false;
	}
	return true;
}

bool station_run::start_hub(std::string *why, const std::string &log_name, const std::string &program)
{
	// Run start_sim first: without it hub_env is empty.
	if (!hub.start({program.empty() ? bin_path("sensorhub") : program}, hub_env, dir_.path(), log_name) ||
	    !hub.wait_for("Enter main loop", 10000 * STATION_SLOW)) {
		*why = "sensorhub did not start:\n" + hub.out() + hub.err();
		return false;
	}
	return true;
}

bool station_run::start_web(std::string *why)
{
	// Only QOR_CONFIG_FILE is added, and the test's LD_PRELOAD is removed so ctrlweb does not
	// inherit it.
	if (!web.start({bin_path("ctrlweb")}, {"QOR_CONFIG_FILE=" + dir_.file("sim/config.json")}, dir_.path(),
		       "ctrlweb", "", {"LD_PRELOAD"}) ||
	    !web.wait_for("Main loop enter", 10000 * STATION_SLOW)) {
		*why = "ctrlweb did not start:\n" + web.out() + web.err();
		return false;
	}
	return true;
}

bool station_run::start_all(const std::vector<std::string> &sim_args, std::string *why)
{
	// Short-circuits: `why` holds the first failure, later programs are not started, and started
	// ones are left to the destructor.
	return start_sim(sim_args, why) && start_hub(why) && start_web(why);
}

std::string station_run::stop_all(int timeout_ms)
{
	std::string problems;
	const std::pair<const char *, test_proc *> order[] = {{"ctrlweb", &web}, {"sensorhub", &hub}, {"stationsim", &sim}};
	for (const auto &[name, p] : order) {
		// A process never started is skipped.
		if (p->pid() < 0)
			continue;
		p->signal(SIGTERM);
		int rc = p->wait_exit(timeout_ms);
		// A non-zero result is a real exit code, 128+signal, or -1 for a time-out. In the time-out
		// case the child still runs until the destructor.
		if (rc != 0)
			problems += std::string(name) + " ended with " + (rc < 0 ? "a time-out" : std::to_string(rc)) + "\n";
	}
	return problems;
}

station_status station_run::status()
{
	http_reply r = http_request(API_PORT, "GET", "/api/device_status", "", 2000 * STATION_SLOW);
	// Any non-200 status, including a failed request, gives a default status with ok false.
	return r.status == 200 ? station_parse_status(r.body) : station_status{};
}

int station_run::command(const std::string &cmd)
{
	// cmd is inserted between quotes as is, so it must contain no quote or backslash.
	http_reply r = http_request(API_PORT, "POST", "/api/control_scan", "{\"cmd\":\"" + cmd + "\"}",
				    3000 * STATION_SLOW);
	return r.status == 200 ? station_reply_code(r.body) : -1;
}

int station_run::update_control(const std::string &control_json)
{
	// control_json is inserted verbatim and must itself be valid JSON.
	http_reply r = http_request(API_PORT, "POST", "/api/update_control", "{\"control\":" + control_json + "}",
				    3000 * STATION_SLOW);
	return r.status == 200 ? station_reply_code(r.body) : -1;
}

bool station_run::wait_state(const std::string &state, int timeout_ms)
{
	// wait_until counts only its 10 ms sleeps, not the time the HTTP requests take, so the real
	// wait can be well above timeout_ms.
	return wait_until([&] { return status().state == state; }, timeout_ms);
}

std::string station_run::sim_cmd(const std::string &line)
{
	return station_unix_request(dir_.file("sim/control.sock"), line);
}

std::string station_run::logs() const
{
	std::string s;
	// A sensorhub started again by a test logs under its own name, when there is one.
	for (const char *name : {"stationsim", "sensorhub", "sensorhub-restarted", "ctrlweb"})
		for (const char *ext : {".out", ".err"}) {
			const std::string path = dir_.file(std::string(name) + ext);
			// Missing logs, such as a hub never restarted, are skipped; each present one shows its
			// last 25 lines.
			if (::access(path.c_str(), F_OK) == 0)
				s += std::string("---- ") + name + ext + " (tail)\n" + tail(read_file(path), 25);
		}
	return s;
}

// ---------------------------------------------------------------------------

state_watch::state_watch(station_run *st, int period_ms) : st_(st)
{
	// The thread starts at once and calls st_->status(), so the station_run must outlive this
	// watch.
	thread_ = std::thread([this, period_ms] { run(period_ms); });
}

state_watch::~state_watch()
{
	// stop_ is checked once per round, so the join can wait one status request plus one period.
	stop_ = true;
	if (thread_.joinable())
		thread_.join();
}

void state_watch::run(int period_ms)
{
	while (!stop_) {
		station_status s = st_->status();
		int64_t now = qor_mono_us();
		if (s.ok) {
			std::lock_guard<std::mutex> g(lock_);
			// Only a new state or msg adds an entry. Polls with ok false neither add nor move
			// last_poll_us_. With polls at 100 and 150 seeing IDLE and 200 seeing BUSY, the change
			// is {200, 150, BUSY}.
			if (changes_.empty() || changes_.back().state != s.state || changes_.back().msg != s.msg)
				changes_.push_back(change{now, last_poll_us_, s.state, s.msg});
			last_poll_us_ = now;
		}
		test_sleep_ms(period_ms);
	}
}

std::vector<state_watch::change> state_watch::changes() const
{
	std::lock_guard<std::mutex> g(lock_);
	return changes_;
}

size_t state_watch::size() const
{
	std::lock_guard<std::mutex> g(lock_);
	return changes_.size();
}

std::string state_watch::state() const
{
	std::lock_guard<std::mutex> g(lock_);
	return changes_.empty() ? "" : changes_.back().state;
}

bool state_watch::wait_for(const std::string &state, int timeout_ms) const
{
	// this-> is needed because the parameter `state` hides the method.
	return wait_until([&] { return this->state() == state; }, timeout_ms);
}

bool state_watch::wait_seen(const std::string &state, size_t from, int timeout_ms) const
{
	return wait_until(
		[&] {
			std::lock_guard<std::mutex> g(lock_);
			// A `from` beyond the end gives false until enough changes have arrived.
			for (size_t i = from; i < changes_.size(); i++)
				if (changes_[i].state == state)
					return true;
			return false;
		},
		timeout_ms);
}

std::string state_watch::history() const
{
	std::lock_guard<std::mutex> g(lock_);
	std::string s;
	for (const change &c : changes_)
		s += (s.empty() ? "" : " > ") + c.state + "(" + c.msg + ")";
	return s;
}

std::vector<std::string> state_watch::states_since(size_t from) const
{
	std::lock_guard<std::mutex> g(lock_);
	std::vector<std::string> out;
	// Consecutive equal states collapse, so changes that differ only in msg appear once.
	for (size_t i = from; i < changes_.size(); i++)
		if (out.empty() || out.back() != changes_[i].state)
			out.push_back(changes_[i].state);
	return out;
}

// ---------------------------------------------------------------------------

stream_tap::~stream_tap()
{
	close();
}

bool stream_tap::open(int port, bool keep_points)
{
	// Reopening first joins the old thread and closes its socket.
	close();
	fd_ = tcp_connect(port);
	if (fd_ < 0)
		return false;
	keep_points_ = keep_points;
	// The flags are reset before the thread starts, so a previous close does not stop the new one
	// at once.
	stop_ = false;
	closed_ = false;
	thread_ = std::thread([this] { run(); });
	return true;
}

void stream_tap::close()
{
	// Joining before closing keeps run from polling a closed or reused descriptor.
	stop_ = true;
	if (thread_.joinable())
		thread_.join();
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

std::vector<tap_packet> stream_tap::packets() const
{
	std::lock_guard<std::mutex> g(lock_);
	return packets_;
}

size_t stream_tap::count() const
{
	std::lock_guard<std::mutex> g(lock_);
	return packets_.size();
}

void stream_tap::run()
{
	pkt_reader_ptr rd(pkt_reader_create());
	// Without a reader nothing is recorded and peer_closed stays false.
	if (!rd)
		return;
	bool synced = false; // a client joins the stream anywhere, even mid-packet
	while (!stop_) {
		pollfd p{fd_, POLLIN, 0};
		// The 50 ms poll bounds how long close waits for the thread.
		if (::poll(&p, 1, 50) <= 0)
			continue;
		size_t room = 0;
		uint8_t *space = pkt_reader_space(rd.get(), &room);
		ssize_t r = room ? ::recv(fd_, space, room, MSG_DONTWAIT) : 0;
		// EOF or a hard error marks the peer closed; EAGAIN and EINTR just retry.
		if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
			closed_ = true;
			return;
		}
		if (r < 0)
			continue;
		(void)pkt_reader_commit(rd.get(), static_cast<size_t>(r));
		// All packets decoded from one recv share this arrival time.
		int64_t now = qor_mono_us();
		pkt_event ev;
		while (pkt_reader_next(rd.get(), &ev) == 1) {
			if (ev.type != PKT_EV_PACKET) {
				// Noise before the first good packet is expected when joining mid-stream; only
				// after that does it count in bad_.
				if (synced)
					bad_++;
				continue;
			}
			synced = true;
			tap_packet tp;
			tp.t_us = now;
			tp.msg = ev.hdr.msg;
			const size_t n = ev.payload_len;
			// Other message types are recorded with only t_us and msg.
			if (tp.msg == PKT_MSG_PTS) {
				if (pkt_pts_decode(ev.payload, n, &tp.pts) != 0) {
					bad_++;
					continue;
				}
				if (keep_points_) {
					tp.points.resize(tp.pts.count);
					for (size_t i = 0; i < tp.pts.count; i++)
						(void)pkt_pts_point_at(ev.payload, n, i, &tp.points[i]);
				}
			} else if (tp.msg == PKT_MSG_ENC) {
				if (pkt_enc_decode(ev.payload, n, &tp.enc) != 0) {
					bad_++;
					continue;
				}
			} else if (tp.msg == PKT_MSG_LDR) {
				if (pkt_ldr_decode(ev.payload, n, &tp.ldr) != 0) {
					bad_++;
					continue;
				}
			}
			std::lock_guard<std::mutex> g(lock_);
			packets_.push_back(std::move(tp));
		}
	}
}

bool station_rotate_head(const std::string &tty, double speed)
{
	int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return false;
	termios tio{};
	if (::tcgetattr(fd, &tio) == 0) {
		::cfmakeraw(&tio);
		::tcsetattr(fd, TCSANOW, &tio);
	}
	// Each checksum slot holds 0 while sercmd_checksum runs over the whole frame, then is filled
	// in.
	std::vector<uint8_t> init = {0x7B, 0xA6, 'C', 'I', 0, 0x7D};
	init[4] = sercmd_checksum(init.data(), init.size());
	// Tenths of a degree, sent high byte first: 30 °/s gives 300, bytes 0x01 0x2C.
	uint16_t w2 = static_cast<uint16_t>(speed * 10);
	std::vector<uint8_t> rot = {0x7B, 0xAB, 'M', 'C', 'S', 0, 1, static_cast<uint8_t>(w2 >> 8),
				    static_cast<uint8_t>(w2), 0, 0x7D};
	rot[9] = sercmd_checksum(rot.data(), rot.size());
	bool ok = true;
	for (const auto &f : {init, rot}) {
		ok = ok && ::write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size());
		// Each command is acknowledged before the next is sent.
		uint8_t ack[16];
		pollfd p = {fd, POLLIN, 0};
		// After any failure nothing more is written or read. Each acknowledgement may take 1 s,
		// and any bytes count as one, unchecked.
		ok = ok && ::poll(&p, 1, 1000) == 1 && ::read(fd, ack, sizeof ack) > 0;
		test_sleep_ms(20);
	}
	::close(fd);
	return ok;
}
