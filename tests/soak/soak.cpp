// The soak run: the whole simulated station (stationsim, sensorhub under the
// device shim, ctrlweb) for a set time under an operator loop with faults.
//
//   soak [--minutes M] [--warmup M] [--seed N] [--out DIR]
//
// The operator loop picks at random, from one seed: scans of random range and
// speed, watching, aligning, faults of the simulator (alone or during a scan),
// sensorhub killed and restarted (alone or during a scan). Page clients come
// and go all the time beside it, one page client never reads, and a stream
// client that stops reading joins some scans. At the end the store is put on
// a file system too small for a scan.
//
// It fails when a program crashes, a daemon's RSS level grows by more than 2 MiB
// or its descriptors grow after the warm-up, the station is not READY again
// within READY_AFTER_S seconds after a fault ends, a scan without a fault loses
// segments, a stored scan is neither complete nor marked incomplete, the store
// holds a half-written scan, or the full store is not refused with its message.
// The seed is printed first; --seed replays the same choices (the timing of
// the station is not replayed, so a rare race may need a few runs).
//
// Everything it starts is stopped by pid at the end, on failure and on
// SIGINT/SIGTERM. Exit status: 0 passed, 1 failed, 2 bad usage or no start,
// 130 interrupted.
#include "base/clock.h"
#include "base/unique_fd.h"
#include "testnet.h"
#include "testproc.h"
#include "teststation.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using strings = std::vector<std::string>;

constexpr int SLOW = STATION_SLOW;
constexpr int API_PORT = 4000;
constexpr int LDR_PORT = 4002;
constexpr int PTS_PORT = 4010;
constexpr int SEGMS_PER_LIDAR_SCAN = 22;
// The station's promise after a fault ends or sensorhub is back: READY again
// within this time (an alignment and a move to the start included).
constexpr int READY_AFTER_S = 60 * SLOW;
constexpr int STATE_MS = 15000 * SLOW;
constexpr int64_t RSS_GROWTH_MAX_KB = 2048;
// RSS is judged on its level: the lowest sample of a window after the warm-up
// against the lowest of the last window. A leak raises every sample; a quiet
// moment that follows a busy one (a scan's colouring, many page clients) shows a
// peak that the next sample no longer has.
constexpr int64_t RSS_LEVEL_WINDOW_US = 3 * 60 * 1000000LL;
// Under AddressSanitizer and ThreadSanitizer freed memory is held back on
// purpose (quarantine, shadow), so RSS grows by design: only descriptors are
// judged there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool RSS_JUDGED = false;
#else
constexpr bool RSS_JUDGED = true;
#endif
// Records in the pipeline when a scan ends, and one more statistics line of
// sensorhub (one a second).
constexpr int GRACE_MS = 1600 * SLOW;
// The message of the state a scan that ran to its end leaves SCAN for, as meta.json keeps it.
constexpr const char *SCAN_END_MSG = "busy to get ready";

std::atomic<bool> g_stop{false};

void on_signal(int)
{
	g_stop.store(true);
}

// wait_until that gives up at once on SIGINT/SIGTERM.
template <typename Pred> bool soak_wait(Pred pred, int timeout_ms)
{
	return wait_until([&] { return g_stop.load() || pred(); }, timeout_ms) && !g_stop.load();
}

void soak_sleep_ms(int ms)
{
	(void)soak_wait([] { return false; }, ms);
}

double secs_since(int64_t t0_us)
{
	return static_cast<double>(qor_mono_us() - t0_us) / 1e6;
}

using json_ptr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

json_ptr parse_json(const std::string &text)
{
	return json_ptr(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
}

// ---------------------------------------------------------------------------
// Processes: RSS and descriptors from /proc.

struct proc_sample {
	int64_t t_us = 0;
	long rss_kb = -1;
	int fds = -1;
};

proc_sample sample_proc(pid_t pid)
{
	proc_sample s;
	std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	size_t at = status.find("VmRSS:");
	if (at == std::string::npos)
		return s;
	s.rss_kb = std::strtol(status.c_str() + at + 6, nullptr, 10);
	std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(fd_dir.c_str());
	if (!d)
		return proc_sample{};
	int n = 0;
	while (const dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	s.fds = n;
	s.t_us = qor_mono_us();
	return s;
}

// One run of one program: its first sample, the one at the end of its
// warm-up (the baseline) and the last, all taken at quiet moments; and the RSS
// levels, the lowest samples of the window that begins with the baseline and
// of the window that ends with the last sample.
struct proc_track {
	std::string name;
	pid_t pid = -1;
	int64_t start_us = 0;
	proc_sample first, baseline, last;
	long base_level_kb = -1;
	std::deque<proc_sample> recent;
	bool judged = false;

	long end_level_kb() const
	{
		long low = -1;
		for (const proc_sample &s : recent)
			if (low < 0 || s.rss_kb < low)
				low = s.rss_kb;
		return low;
	}
};

// ---------------------------------------------------------------------------
// Page clients: WebSocket connections to ctrlweb.

// Opens a WebSocket on `path`; the descriptor after a 101 answer, or -1.
// `rcvbuf` > 0 makes the receive buffer small (a client that never reads).
int ws_open(const std::string &path, int rcvbuf = 0)
{
	unique_fd fd(tcp_connect(API_PORT, 2000));
	if (!fd.valid())
		return -1;
	if (rcvbuf > 0)
		(void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	std::string req = "GET " + path +
			  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
			  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
	if (send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
		return -1;
	// Only the answer's head is read, byte by byte, so that no frame after it
	// is taken out of the socket of a client meant never to read.
	std::string head;
	int64_t deadline = qor_mono_us() + 3000000;
	while (head.find("\r\n\r\n") == std::string::npos && qor_mono_us() < deadline && head.size() < 4096) {
		pollfd p = {fd.get(), POLLIN, 0};
		if (poll(&p, 1, 100) <= 0)
			continue;
		char c;
		if (read(fd.get(), &c, 1) != 1)
			return -1;
		head.push_back(c);
	}
	if (head.rfind("HTTP/1.1 101", 0) != 0)
		return -1;
	return fd.release();
}

// A masked close frame without a payload, as a page sends when it goes.
void ws_send_close(int fd)
{
	const unsigned char frame[] = {0x88, 0x80, 0x11, 0x22, 0x33, 0x44};
	(void)send(fd, frame, sizeof(frame), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Page clients that come and go on a thread of their own: each one connects,
// reads what the station pushes for a while and leaves, mostly with a close
// frame, sometimes by just closing the connection. hold() makes it leave and
// wait, so that descriptors can be counted at a quiet moment.
class page_churn {
public:
	page_churn(std::string path, uint64_t seed) : path_(std::move(path)), rng_(seed)
	{
		thread_ = std::thread([this] { run(); });
	}
	~page_churn()
	{
		quit_ = true;
		thread_.join();
	}
	page_churn(const page_churn &) = delete;
	page_churn &operator=(const page_churn &) = delete;

	void hold(bool on)
	{
		hold_ = on;
		if (on)
			(void)wait_until([&] { return held_.load(); }, 10000);
	}
	int visits() const { return visits_.load(); }
	int refused() const { return refused_.load(); }
	long bytes() const { return bytes_.load(); }

private:
	void run()
	{
		while (!quit_) {
			if (hold_) {
				held_ = true;
				test_sleep_ms(20);
				continue;
			}
			held_ = false;
			unique_fd fd(ws_open(path_));
			if (!fd.valid()) {
				refused_++;
				test_sleep_ms(1000);
				continue;
			}
			visits_++;
			int64_t stay_us = std::uniform_int_distribution<int64_t>(300000, 4000000)(rng_);
			int64_t until = qor_mono_us() + stay_us;
			while (!quit_ && !hold_ && qor_mono_us() < until) {
				pollfd p = {fd.get(), POLLIN, 0};
				if (poll(&p, 1, 50) <= 0)
					continue;
				char buf[16384];
				ssize_t n = read(fd.get(), buf, sizeof(buf));
				if (n <= 0)
					break;
				bytes_ += n;
			}
			if (std::uniform_int_distribution<int>(0, 3)(rng_) != 0)
				ws_send_close(fd.get());
		}
	}

	std::string path_;
	std::mt19937_64 rng_;
	std::atomic<bool> quit_{false}, hold_{false}, held_{false};
	std::atomic<int> visits_{0}, refused_{0};
	std::atomic<long> bytes_{0};
	std::thread thread_;
};

// A stream client that connects and never reads: a small receive buffer, so
// that sensorhub's send buffer for it fills soon.
int stalled_stream_open(int port)
{
	unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (!fd.valid())
		return -1;
	int small = 4096;
	(void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
		return -1;
	return fd.release();
}

// ---------------------------------------------------------------------------
// sensorhub's statistics line: "Coll(..) T LDR: M=.. U=.. D=N CAM: ...".
// D counts the lidar segments dropped for want of a head angle.

// The D of the last statistics line in the log, or -1 when there is none.
long last_ldr_dropped(const std::string &log_path)
{
	unique_fd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd.valid())
		return -1;
	off_t size = lseek(fd.get(), 0, SEEK_END);
	off_t from = size > 65536 ? size - 65536 : 0;
	std::string tail(static_cast<size_t>(size - from), '\0');
	ssize_t n = pread(fd.get(), tail.data(), tail.size(), from);
	if (n <= 0)
		return -1;
	tail.resize(static_cast<size_t>(n));
	size_t at = tail.rfind(" LDR: M=");
	if (at == std::string::npos)
		return -1;
	size_t d = tail.find(" D=", at);
	return d == std::string::npos ? -1 : std::strtol(tail.c_str() + d + 3, nullptr, 10);
}

// Segments missing between the first and the last PTS packet of a scan: each
// packet carries its lidar scan and segment numbers.
int segment_gaps(const std::vector<tap_packet> &pk, std::string *first)
{
	int gaps = 0;
	for (size_t i = 1; i < pk.size(); i++) {
		uint32_t scan = pk[i - 1].pts.scan, segm = pk[i - 1].pts.segm;
		uint32_t want_scan = segm + 1 == SEGMS_PER_LIDAR_SCAN ? scan + 1 : scan;
		uint32_t want_segm = (segm + 1) % SEGMS_PER_LIDAR_SCAN;
		if (pk[i].pts.scan == want_scan && pk[i].pts.segm == want_segm)
			continue;
		if (gaps++ == 0)
			*first = "after lidar scan " + std::to_string(scan) + " segment " + std::to_string(segm) +
				 " came scan " + std::to_string(pk[i].pts.scan) + " segment " +
				 std::to_string(pk[i].pts.segm);
	}
	return gaps;
}

// ---------------------------------------------------------------------------
// The scan store through /api/scans, and on disk.

struct store_entry {
	std::string id;
	bool has_flag = false; // meta carries "incomplete" as a boolean
	bool incomplete = false;
	std::string reason;
	std::string end; // the state message that ended the scan
};

struct store_view {
	int http = -1; // the status of GET /api/scans
	std::vector<store_entry> scans;
	bool recording = false;
	std::string msg;
};

store_view store_list()
{
	store_view v;
	http_reply r = http_request(API_PORT, "GET", "/api/scans", "", 5000 * SLOW);
	v.http = r.status;
	if (r.status != 200)
		return v;
	json_ptr doc = parse_json(r.body);
	const cJSON *scans = cJSON_GetObjectItemCaseSensitive(doc.get(), "scans");
	const cJSON *e;
	cJSON_ArrayForEach(e, scans)
	{
		store_entry s;
		const cJSON *id = cJSON_GetObjectItemCaseSensitive(e, "id");
		const cJSON *inc = cJSON_GetObjectItemCaseSensitive(e, "incomplete");
		const cJSON *why = cJSON_GetObjectItemCaseSensitive(e, "incomplete_reason");
		s.id = cJSON_IsString(id) ? id->valuestring : "";
		s.has_flag = cJSON_IsBool(inc);
		s.incomplete = cJSON_IsTrue(inc);
		s.reason = cJSON_IsString(why) ? why->valuestring : "";
		const cJSON *end = cJSON_GetObjectItemCaseSensitive(e, "end");
		s.end = cJSON_IsString(end) ? end->valuestring : "";
		v.scans.push_back(s);
	}
	const cJSON *rec = cJSON_GetObjectItemCaseSensitive(doc.get(), "recorder");
	v.recording = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(rec, "recording"));
	const cJSON *msg = cJSON_GetObjectItemCaseSensitive(rec, "msg");
	v.msg = cJSON_IsString(msg) ? msg->valuestring : "";
	return v;
}

bool file_nonempty(const std::string &path)
{
	struct stat sb;
	return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0;
}

// What is wrong with the store directory: a temporary (half-written)
// directory, or a scan directory without its meta.json. "" when sound.
std::string store_dir_fault(const std::string &root)
{
	std::error_code ec;
	std::string bad;
	for (const auto &e : std::filesystem::directory_iterator(root, ec)) {
		std::string name = e.path().filename().string();
		if (name.rfind(".tmp-", 0) == 0)
			bad += " half-written " + name + ";";
		else if (e.is_directory() && !file_nonempty(e.path().string() + "/meta.json"))
			bad += " " + name + " without meta.json;";
	}
	return bad;
}

// ---------------------------------------------------------------------------
// A small file system for the full-store case, unmounted by its owner.

class small_fs {
public:
	small_fs() = default;
	~small_fs() { unmount(); }
	small_fs(const small_fs &) = delete;
	small_fs &operator=(const small_fs &) = delete;
	bool mount_at(const std::string &dir, const char *size)
	{
		if (geteuid() != 0)
			return false;
		std::string opts = std::string("size=") + size + ",mode=0755";
		if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
			return false;
		dir_ = dir;
		return true;
	}
	void unmount()
	{
		if (!dir_.empty() && ::umount2(dir_.c_str(), MNT_DETACH) == 0)
			dir_.clear();
	}

private:
	std::string dir_;
};

// ---------------------------------------------------------------------------

struct options {
	double minutes = 30;
	double warmup = 5;
	bool warmup_set = false;
	uint64_t seed = 0;
	bool seed_set = false;
	std::string out;
	// Growth of a daemon's RSS after its warm-up that fails the run; 0 leaves
	// RSS unjudged (a run too short for the daemons to reach their steady size).
	int64_t rss_growth_max_kb = RSS_GROWTH_MAX_KB;
};

const char *const FAULTS[] = {"lidar-down",   "lidar-silent", "lidar-garbage", "lidar-cut",
			      "lidar-badsum", "lidar-split",  "lidar-join",    "camera-gone",
			      "board-error",  "board-silent", "encoder-stall"};

struct recovery {
	double at_s;         // since the start of the run
	std::string what;    // the fault, or "sensorhub restart"
	bool during_scan;
	double held_s;       // how long the fault lasted
	std::string seen;    // the state while it lasted
	double back_s;       // from its end to READY; < 0: never
};

class soak {
public:
	explicit soak(const options &o) : opt_(o), rng_(o.seed) {}
	int run();

private:
	bool boot();
	void step();
	void act_scan(bool with_fault, bool with_restart);
	void act_watch();
	void act_align();
	void act_fault();
	void act_restart_hub();
	void full_store();
	void finish_checks();

	void fail(const std::string &what);
	void check_alive();
	bool ready_within(int ms, double *took_s = nullptr);
	bool command_in_ready(const char *cmd, const std::string &what);
	const char *pick_fault();
	void track_start(const std::string &name, pid_t pid);
	void quiet_point();
	void judge(proc_track &t);
	std::string check_store_after_scan(const std::set<std::string> &before, bool sound, const std::string &what);
	void report();
	int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
	bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
	int64_t warmup_us() const { return static_cast<int64_t>(opt_.warmup * 60e6); }
	// A short run's windows are as long as its warm-up.
	int64_t level_window_us() const { return std::min(RSS_LEVEL_WINDOW_US, warmup_us()); }

	options opt_;
	std::mt19937_64 rng_;
	station_run st_;
	small_fs fullfs_; // after st_: unmounted before st_'s directory goes
	std::unique_ptr<page_churn> churn_;
	int churn_visits_ = 0, churn_refused_ = 0;
	long churn_bytes_ = 0;
	unique_fd stalled_page_;
	std::string page_path_;
	bool store_api_ = false;
	int64_t t0_us_ = 0;
	int hub_runs_ = 1;
	int web_runs_ = 1;
	std::vector<proc_track> tracks_;
	std::vector<recovery> recoveries_;
	std::map<std::string, int> actions_;
	strings failures_;
	int scans_checked_ = 0, scans_stored_ = 0, scans_incomplete_ = 0, scans_unrecorded_ = 0;
	int stalled_stream_uses_ = 0;
	std::string full_store_result_ = "not run";
	bool dead_ = false; // a program ended on its own: the run stops
};

void soak::fail(const std::string &what)
{
	// A wait cut short by SIGINT or SIGTERM is no failure of the station.
	if (g_stop)
		return;
	std::printf("soak: %7.1fs FAIL %s\n", secs_since(t0_us_), what.c_str());
	std::fflush(stdout);
	failures_.push_back(what);
}

void soak::check_alive()
{
	struct {
		const char *name;
		test_proc *p;
	} progs[] = {{"stationsim", &st_.sim}, {"sensorhub", &st_.hub}, {"ctrlweb", &st_.web}};
	for (auto &p : progs) {
		if (p.p->running())
			continue;
		int rc = p.p->wait_exit(0);
		fail(std::string(p.name) + " (pid " + std::to_string(p.p->pid()) + ") ended by itself, status " +
		     std::to_string(rc));
		dead_ = true;
	}
}

bool soak::ready_within(int ms, double *took_s)
{
	int64_t t = qor_mono_us();
	bool ok = soak_wait([&] { return st_.status().state == "READY"; }, ms);
	if (took_s)
		*took_s = ok ? secs_since(t) : -1;
	return ok;
}

const char *soak::pick_fault()
{
	return FAULTS[uniform(0, static_cast<int>(std::size(FAULTS)) - 1)];
}

void soak::track_start(const std::string &name, pid_t pid)
{
	proc_track t;
	t.name = name;
	t.pid = pid;
	t.start_us = qor_mono_us();
	tracks_.push_back(t);
}

// Samples every running program with no page client of ours connected but
// the stalled one, no stream client and no fault: the only moments whose
// counts compare. Also the moment to look at the store on disk.
void soak::quiet_point()
{
	churn_->hold(true);
	soak_sleep_ms(1000);
	for (auto &t : tracks_) {
		if (t.judged)
			continue;
		proc_sample s = sample_proc(t.pid);
		if (s.rss_kb < 0)
			continue;
		if (!t.first.t_us)
			t.first = s;
		if (!t.baseline.t_us && s.t_us - t.start_us >= warmup_us())
			t.baseline = s;
		t.last = s;
		if (!t.baseline.t_us)
			continue; // levels count from the warm-up on
		if (s.t_us - t.baseline.t_us <= level_window_us() && (t.base_level_kb < 0 || s.rss_kb < t.base_level_kb))
			t.base_level_kb = s.rss_kb;
		t.recent.push_back(s);
		while (s.t_us - t.recent.front().t_us > level_window_us())
			t.recent.pop_front();
	}
	churn_->hold(false);
	std::printf("soak: %7.1fs quiet: RSS KiB / descriptors", secs_since(t0_us_));
	for (const auto &t : tracks_)
		if (!t.judged && t.last.t_us)
			std::printf(" %s %ld/%d", t.name.c_str(), t.last.rss_kb, t.last.fds);
	std::printf("\n");
	if (store_api_) {
		// A scan being recorded or finished has its temporary directory;
		// between scans one that stays is half-written.
		std::string root = st_.sim_dir() + "/scans", bad;
		bool sound = soak_wait(
			[&] {
				bad = store_dir_fault(root);
				return bad.empty() || store_list().recording;
			},
			10000 * SLOW);
		if (!sound && !g_stop)
			fail("the store holds a half-written scan:" + bad);
	}
}

void soak::judge(proc_track &t)
{
	if (t.judged)
		return;
	t.judged = true;
	if (!t.baseline.t_us || t.last.t_us <= t.baseline.t_us)
		return;
	long grew = t.end_level_kb() - t.base_level_kb;
	if (RSS_JUDGED && opt_.rss_growth_max_kb > 0 && grew > opt_.rss_growth_max_kb)
		fail(t.name + " RSS grew by " + std::to_string(grew) + " KiB after its warm-up (lowest sample " +
		     std::to_string(t.base_level_kb) + " KiB in the window after it, " +
		     std::to_string(t.end_level_kb()) + " KiB in the last)");
	if (t.last.fds > t.baseline.fds)
		fail(t.name + " descriptors grew after its warm-up (" + std::to_string(t.baseline.fds) + " to " +
		     std::to_string(t.last.fds) + ")");
}

bool soak::boot()
{
	std::string why;
	// A fast return to the start, so that a run spends its time scanning.
	if (!st_.start_all({"--zero-speed", "120", "--camera-fps", "5"}, &why)) {
		fail("the station did not start: " + why);
		return false;
	}
	track_start("stationsim", st_.sim.pid());
	track_start("sensorhub", st_.hub.pid());
	track_start("ctrlweb", st_.web.pid());
	if (!ready_within(120000 * SLOW)) {
		fail("no READY after the start");
		return false;
	}
	// The operator's page: the live feed where ctrlweb has it, else the
	// older WebSocket.
	for (const char *path : {"/live", "/ws"}) {
		int fd = ws_open(path);
		if (fd >= 0) {
			::close(fd);
			page_path_ = path;
			break;
		}
	}
	if (page_path_.empty()) {
		fail("no WebSocket for the page on /live or /ws");
		return false;
	}
	stalled_page_.reset(ws_open(page_path_, 4096));
	if (!stalled_page_.valid()) {
		fail("the stalled page client could not connect");
		return false;
	}
	churn_ = std::make_unique<page_churn>(page_path_, opt_.seed ^ 0x9e3779b97f4a7c15ull);
	store_view v = store_list();
	store_api_ = v.http == 200;
	std::printf("soak: READY after %.1fs; page clients on %s; scan store %s\n", secs_since(t0_us_),
		    page_path_.c_str(), store_api_ ? "checked through /api/scans" : "not offered (404), not checked");
	return true;
}

std::string soak::check_store_after_scan(const std::set<std::string> &before, bool sound, const std::string &what)
{
	if (!store_api_)
		return "";
	// The finishing step runs after SCAN: wait until the scan is listed or
	// the recorder said why it was not recorded.
	store_view v;
	const store_entry *added = nullptr;
	bool settled = soak_wait(
		[&] {
			v = store_list();
			added = nullptr;
			for (const auto &e : v.scans)
				if (!before.count(e.id))
					added = &e;
			return !v.recording && (added || v.msg.find("not recorded") != std::string::npos);
		},
		60000 * SLOW);
	if (g_stop)
		return "";
	scans_checked_++;
	if (!settled) {
		fail(what + ": neither stored nor refused within 60 s (recorder: \"" + v.msg + "\")");
		return "";
	}
	if (!added) {
		scans_unrecorded_++;
		if (sound)
			fail(what + " without a fault was not recorded: " + v.msg);
		return "";
	}
	scans_stored_++;
	std::string dir = st_.sim_dir() + "/scans/" + added->id;
	if (!added->has_flag)
		fail(what + ": stored scan " + added->id + " says neither complete nor incomplete");
	else if (added->incomplete) {
		scans_incomplete_++;
		if (sound)
			fail(what + " without a fault stored as incomplete: " + added->reason);
	} else if (!file_nonempty(dir + "/scan.ply") || !file_nonempty(dir + "/meta.json"))
		fail(what + ": stored scan " + added->id + " is called complete but lacks scan.ply or meta.json");
	return added->end;
}

// A scan of random range and speed. A fault or a sensorhub restart may hit
// it; a scan without either must lose no segment and be stored whole.
void soak::act_scan(bool with_fault, bool with_restart)
{
	int start = uniform(-18, 12) * 10;
	int stop = std::min(180, start + uniform(3, 18) * 10);
	int speed = uniform(5, 20);
	std::string what = "scan " + std::to_string(start) + ".." + std::to_string(stop) + " at " +
			   std::to_string(speed) + " deg/s";
	char body[160];
	std::snprintf(body, sizeof(body), R"({"scan_speed":%d,"scan_start_angle":%d,"scan_stop_angle":%d})", speed,
		      start, stop);
	if (st_.update_control(body) != 0) {
		fail(what + ": update_control refused");
		return;
	}
	// A new start angle sends the head there first.
	soak_sleep_ms(300);
	if (!ready_within(READY_AFTER_S * 1000)) {
		fail(what + ": no READY after the new settings");
		return;
	}
	unique_fd stalled;
	if (!with_fault && !with_restart && chance(0.3)) {
		stalled.reset(stalled_stream_open(chance(0.5) ? PTS_PORT : LDR_PORT));
		stalled_stream_uses_ += stalled.valid();
	}
	std::set<std::string> before;
	if (store_api_)
		for (const auto &e : store_list().scans)
			before.insert(e.id);
	stream_tap pts;
	if (!pts.open(PTS_PORT)) {
		fail(what + ": the point stream refused a client");
		return;
	}
	std::string hub_log = st_.dir().file(hub_runs_ == 1 ? "sensorhub.out"
							    : "sensorhub-" + std::to_string(hub_runs_) + ".out");
	long dropped_before = last_ldr_dropped(hub_log);
	// Nothing switches collection off when ERROR interrupts a scan, so it may still be
	// on: then the stream also carries the move to the start and the wait there, whose
	// segments are not this scan's. Only segments measured from SCAN_START on count.
	const uint64_t scan_from_us = static_cast<uint64_t>(qor_real_us());
	if (!command_in_ready("SCAN_START", what))
		return;
	if (!soak_wait([&] { return st_.status().state == "SCAN"; }, STATE_MS)) {
		fail(what + ": no SCAN after SCAN_START");
		return;
	}
	int scan_ms = (stop - start) * 1000 / speed;
	std::printf("soak: %7.1fs %s%s%s%s\n", secs_since(t0_us_), what.c_str(), with_fault ? ", with a fault" : "",
		    with_restart ? ", sensorhub killed in it" : "", stalled.valid() ? ", a stream client stalled" : "");
	bool sound = !with_fault && !with_restart;
	if (with_fault || with_restart) {
		soak_sleep_ms(std::max(200, uniform(0, scan_ms * 2 / 3)));
		if (st_.status().state != "SCAN")
			sound = true; // the scan ended before the fault: nothing hit it
		else if (with_fault)
			act_fault();
		else
			act_restart_hub();
		if (!sound) {
			pts.close();
			check_store_after_scan(before, false, what);
			return;
		}
	}
	if (!soak_wait([&] { return st_.status().state != "SCAN"; }, scan_ms + 30000 * SLOW)) {
		fail(what + ": still in SCAN long after its end");
		return;
	}
	if (!ready_within(READY_AFTER_S * 1000)) {
		fail(what + ": no READY after the scan");
		return;
	}
	soak_sleep_ms(GRACE_MS);
	pts.close();
	auto pk = pts.packets();
	std::erase_if(pk, [scan_from_us](const tap_packet &p) { return p.pts.ts_us < scan_from_us; });
	std::string first;
	int gaps = segment_gaps(pk, &first);
	const std::string end = check_store_after_scan(before, sound, what);
	// A scan that the station itself ended in ERROR, with nothing injected, is a
	// finding of its own; the segments it lost follow from it.
	if (!end.empty() && end != SCAN_END_MSG) {
		fail(what + ": the station left SCAN with \"" + end + "\" though no fault was injected" +
		     (gaps ? " (the point stream then lost segments at " + std::to_string(gaps) + " places)" : ""));
		gaps = 0;
	}
	if (pts.bad() != 0)
		fail(what + ": " + std::to_string(pts.bad()) + " damaged bytes or packets on the point stream");
	if (pk.size() < 10)
		fail(what + ": only " + std::to_string(pk.size()) + " point packets");
	if (gaps)
		fail(what + ": the point stream lost segments at " + std::to_string(gaps) + " places, first " + first);
	long dropped_after = last_ldr_dropped(hub_log);
	if (dropped_before >= 0 && dropped_after > dropped_before)
		fail(what + ": sensorhub dropped " + std::to_string(dropped_after - dropped_before) +
		     " lidar segments (statistics D)");
}

// A command the station must take in READY. The station may have left READY
// on its own just before (a sensor it has only now found gone): then the
// refusal is right and the step is skipped.
bool soak::command_in_ready(const char *cmd, const std::string &what)
{
	if (st_.command(cmd) == 0)
		return true;
	station_status s = st_.status();
	if (s.state == "READY")
		fail(what + ": " + cmd + " refused in READY");
	else
		std::printf("soak: %7.1fs %s skipped: the station left READY (%s \"%s\")\n", secs_since(t0_us_),
			    what.c_str(), s.state.c_str(), s.msg.c_str());
	return false;
}

void soak::act_watch()
{
	std::printf("soak: %7.1fs watch\n", secs_since(t0_us_));
	if (!command_in_ready("SCAN_WATCH", "watch"))
		return;
	if (!soak_wait([&] { return st_.status().state == "WATCH"; }, STATE_MS)) {
		fail("no WATCH after SCAN_WATCH");
		return;
	}
	soak_sleep_ms(uniform(1000, 5000));
	if (st_.command("SCAN_STOP") != 0)
		fail("SCAN_STOP refused in WATCH");
	if (!ready_within(READY_AFTER_S * 1000))
		fail("no READY after watching");
}

void soak::act_align()
{
	std::printf("soak: %7.1fs align\n", secs_since(t0_us_));
	if (!command_in_ready("ALIGN_ZERO", "align"))
		return;
	soak_sleep_ms(300);
	if (!ready_within(READY_AFTER_S * 1000))
		fail("no READY after aligning");
}

// One fault of the simulator for a few seconds, then the way back to READY.
void soak::act_fault()
{
	const char *f = pick_fault();
	bool in_scan = st_.status().state == "SCAN";
	recovery r{secs_since(t0_us_), f, in_scan, 0, "", -1};
	std::string on = st_.sim_cmd(std::string("fault ") + f + " on");
	if (on != "ok") {
		fail(std::string("the simulator refused fault ") + f + ": " + on);
		return;
	}
	int64_t t = qor_mono_us();
	int hold_ms = uniform(2000, 10000);
	std::set<std::string> states;
	(void)soak_wait(
		[&] {
			station_status s = st_.status();
			if (!s.state.empty())
				states.insert(s.state + (s.state == "ERROR" ? " \"" + s.msg + "\"" : ""));
			return false;
		},
		hold_ms);
	for (const auto &s : states)
		r.seen += (r.seen.empty() ? "" : ", ") + s;
	std::string off = st_.sim_cmd(std::string("fault ") + f + " off");
	r.held_s = secs_since(t);
	if (off != "ok")
		fail(std::string("the simulator did not take fault ") + f + " away: " + off);
	if (g_stop)
		return;
	if (!ready_within(READY_AFTER_S * 1000, &r.back_s))
		fail(std::string("no READY within ") + std::to_string(READY_AFTER_S) + " s after fault " + f + " ended");
	recoveries_.push_back(r);
	std::printf("soak: %7.1fs fault %s%s for %.1fs (%s): READY %.1fs after its end\n", r.at_s, f,
		    in_scan ? " in a scan" : "", r.held_s, r.seen.c_str(), r.back_s);
}

void soak::act_restart_hub()
{
	bool in_scan = st_.status().state == "SCAN";
	recovery r{secs_since(t0_us_), "sensorhub killed", in_scan, 0, "", -1};
	// Its counts up to the last quiet moment are judged before it goes.
	for (auto &t : tracks_)
		if (t.pid == st_.hub.pid())
			judge(t);
	int64_t t = qor_mono_us();
	st_.hub.signal(SIGKILL);
	(void)st_.hub.wait_exit(5000);
	soak_sleep_ms(uniform(500, 3000));
	hub_runs_++;
	std::string why;
	if (!st_.start_hub(&why, "sensorhub-" + std::to_string(hub_runs_))) {
		fail("sensorhub did not start again: " + why);
		dead_ = true;
		return;
	}
	track_start("sensorhub#" + std::to_string(hub_runs_), st_.hub.pid());
	r.held_s = secs_since(t);
	// ctrlweb may not have missed a sensorhub that came back at once; the
	// way back counts once it has seen the gap, or after a few seconds.
	(void)soak_wait([&] { return st_.status().state != "READY"; }, 5000 * SLOW);
	if (!ready_within(READY_AFTER_S * 1000, &r.back_s))
		fail("no READY within " + std::to_string(READY_AFTER_S) + " s after sensorhub was started again");
	r.seen = "killed, started again";
	recoveries_.push_back(r);
	std::printf("soak: %7.1fs sensorhub killed%s, back after %.1fs: READY %.1fs after its start\n", r.at_s,
		    in_scan ? " in a scan" : "", r.held_s, r.back_s);
}

void soak::step()
{
	int pick = uniform(0, 99);
	if (pick < 45) {
		actions_["scan"]++;
		act_scan(false, false);
	} else if (pick < 57) {
		actions_["scan with a fault"]++;
		act_scan(true, false);
	} else if (pick < 61) {
		actions_["scan with sensorhub killed"]++;
		act_scan(false, true);
	} else if (pick < 71) {
		actions_["watch"]++;
		act_watch();
	} else if (pick < 78) {
		actions_["align"]++;
		act_align();
	} else if (pick < 96) {
		actions_["fault"]++;
		act_fault();
	} else {
		actions_["sensorhub killed"]++;
		act_restart_hub();
	}
}

// The store on a file system too small for a scan: ctrlweb is started again
// on it, the scan runs, the recording is refused with its message and the
// station goes on.
void soak::full_store()
{
	std::string dir = st_.dir().file("fullstore");
	::mkdir(dir.c_str(), 0755);
	bool mounted = fullfs_.mount_at(dir, "1m");
	std::string cfg_path = st_.sim_dir() + "/config.json";
	json_ptr cfg = parse_json(read_file(cfg_path));
	if (!cJSON_IsObject(cfg.get())) {
		fail("full store: the simulator's config.json does not parse");
		return;
	}
	cJSON_DeleteItemFromObjectCaseSensitive(cfg.get(), "store");
	cJSON *store = cJSON_AddObjectToObject(cfg.get(), "store");
	cJSON_AddStringToObject(store, "path", dir.c_str());
	// On a tiny file system the disk itself refuses; without one, the
	// smallest size the configuration allows.
	cJSON_AddNumberToObject(store, "size_mb", mounted ? 2048 : 1);
	cJSON_AddNumberToObject(store, "margin_mb", 0);
	char *text = cJSON_Print(cfg.get());
	std::string saved = text ? text : "";
	cJSON_free(text);

	(void)st_.web.signal(SIGTERM);
	int rc = st_.web.wait_exit(10000 * SLOW);
	if (rc != 0)
		fail("ctrlweb did not stop cleanly before the full-store case: status " + std::to_string(rc));
	for (const char *ext : {".out", ".err"})
		std::filesystem::rename(st_.dir().file(std::string("ctrlweb") + ext),
					st_.dir().file(std::string("ctrlweb-1") + ext));
	if (!write_file(cfg_path, saved + "\n")) {
		fail("full store: cannot write the configuration");
		return;
	}
	std::string why;
	if (!st_.start_web(&why)) {
		fail("ctrlweb did not start on the full store: " + why);
		dead_ = true;
		return;
	}
	web_runs_++;
	if (!ready_within(READY_AFTER_S * 1000)) {
		fail("full store: no READY after ctrlweb started again");
		return;
	}
	const char *body = R"({"scan_speed":20,"scan_start_angle":-90,"scan_stop_angle":90})";
	if (st_.update_control(body) != 0) {
		fail("full store: the scan settings were refused");
		return;
	}
	soak_sleep_ms(300);
	if (!ready_within(READY_AFTER_S * 1000)) {
		fail("full store: no READY after the new settings");
		return;
	}
	if (st_.command("SCAN_START") != 0) {
		fail("full store: SCAN_START refused");
		return;
	}
	if (!soak_wait([&] { return st_.status().state == "SCAN"; }, STATE_MS)) {
		fail("full store: the scan did not run");
		return;
	}
	if (!soak_wait([&] { return st_.status().state != "SCAN"; }, 40000 * SLOW) ||
	    !ready_within(READY_AFTER_S * 1000)) {
		fail("full store: no READY after the scan");
		return;
	}
	store_view v;
	bool refused = soak_wait(
		[&] {
			v = store_list();
			return !v.recording && v.msg.find("not recorded") != std::string::npos;
		},
		30000 * SLOW);
	if (!refused)
		fail("full store: the recording was not refused with a message (recorder: \"" + v.msg + "\", " +
		     std::to_string(v.scans.size()) + " scans listed)");
	std::string bad = store_dir_fault(dir);
	if (!bad.empty())
		fail("full store: the store holds a half-written scan:" + bad);
	// The station goes on: a watch works.
	act_watch();
	full_store_result_ = std::string(mounted ? "a 1 MiB tmpfs" : "a store limited to 1 MB (no tmpfs: not root)") +
			     ": " + (refused ? "\"" + v.msg + "\"" : "not refused") + ", then watch and READY";
	std::printf("soak: %7.1fs full store on %s\n", secs_since(t0_us_), full_store_result_.c_str());
	track_start("ctrlweb#2", st_.web.pid());
	quiet_point();
}

void soak::report()
{
	std::printf("\n== soak report ==\n");
	std::printf("seed %" PRIu64 ", %.1f min planned, %.1f min run, warm-up %.1f min\n", opt_.seed, opt_.minutes,
		    secs_since(t0_us_) / 60, opt_.warmup);
	std::printf("actions:");
	for (const auto &a : actions_)
		std::printf(" %s %d;", a.first.c_str(), a.second);
	std::printf("\npage clients (%s): %d visits, %d refused, %ld bytes read; one stalled client all along\n",
		    page_path_.c_str(), churn_visits_, churn_refused_, churn_bytes_);
	std::printf("stalled stream clients: %d scans\n", stalled_stream_uses_);
	if (store_api_)
		std::printf("scans checked in the store: %d (%d stored, %d of them incomplete, %d not recorded)\n",
			    scans_checked_, scans_stored_, scans_incomplete_, scans_unrecorded_);
	std::printf("full store: %s\n", full_store_result_.c_str());
	std::printf("faults and recoveries (%zu):\n", recoveries_.size());
	double worst = 0;
	for (const auto &r : recoveries_) {
		std::printf("  %7.1fs %-16s %-7s held %5.1fs  seen: %-40s READY after %5.1fs\n", r.at_s, r.what.c_str(),
			    r.during_scan ? "in scan" : "idle", r.held_s, r.seen.c_str(), r.back_s);
		worst = std::max(worst, r.back_s);
	}
	std::printf("  longest way back to READY: %.1fs (limit %d s)\n", worst, READY_AFTER_S);
	std::printf("processes (RSS KiB / descriptors at quiet moments):\n");
	std::printf("  %-14s %8s %16s %16s %16s %20s\n", "program", "pid", "first", "after warm-up", "last",
		    "RSS level after/end");
	for (const auto &t : tracks_) {
		auto cell = [](const proc_sample &s) {
			char b[32];
			if (s.t_us)
				std::snprintf(b, sizeof(b), "%ld / %d", s.rss_kb, s.fds);
			else
				std::snprintf(b, sizeof(b), "-");
			return std::string(b);
		};
		std::string level = "-";
		if (t.base_level_kb >= 0)
			level = std::to_string(t.base_level_kb) + " / " + std::to_string(t.end_level_kb());
		std::printf("  %-14s %8d %16s %16s %16s %20s\n", t.name.c_str(), static_cast<int>(t.pid),
			    cell(t.first).c_str(), cell(t.baseline).c_str(), cell(t.last).c_str(), level.c_str());
	}
	if (failures_.empty())
		std::printf("soak: PASSED\n");
	else {
		std::printf("soak: FAILED (%zu):\n", failures_.size());
		for (const auto &f : failures_)
			std::printf("  %s\n", f.c_str());
	}
	std::fflush(stdout);
}

int soak::run()
{
	t0_us_ = qor_mono_us();
	std::printf("soak: seed %" PRIu64 " (replay with --seed %" PRIu64 "), %.1f min, warm-up %.1f min, logs in %s\n",
		    opt_.seed, opt_.seed, opt_.minutes, opt_.warmup, st_.dir().path().c_str());
	std::fflush(stdout);
	bool started = boot();
	if (started) {
		int64_t end_us = t0_us_ + static_cast<int64_t>(opt_.minutes * 60e6);
		quiet_point();
		while (!g_stop && !dead_ && qor_mono_us() < end_us) {
			step();
			check_alive();
			if (dead_ || g_stop)
				break;
			// A station left outside READY by a failed step is brought back
			// before the next one, so one fault does not fail every later step.
			if (st_.status().state != "READY" && !ready_within(READY_AFTER_S * 1000)) {
				fail("the station stays out of READY (" + st_.status().state + " \"" + st_.status().msg +
				     "\")");
				break;
			}
			quiet_point();
			std::fflush(stdout);
		}
		if (!g_stop && !dead_) {
			quiet_point();
			for (auto &t : tracks_)
				judge(t);
			if (store_api_)
				full_store();
			check_alive();
		}
	}
	// An orderly stop: every program must end with status 0 on SIGTERM.
	if (churn_) {
		churn_visits_ = churn_->visits();
		churn_refused_ = churn_->refused();
		churn_bytes_ = churn_->bytes();
	}
	churn_.reset();
	stalled_page_.reset();
	std::string problems = st_.stop_all(10000 * SLOW);
	if (!problems.empty() && !g_stop)
		fail("stopping the station: " + problems);
	fullfs_.unmount();
	if (store_api_) {
		std::string bad = store_dir_fault(st_.sim_dir() + "/scans");
		if (!bad.empty())
			fail("after the stop, the store holds a half-written scan:" + bad);
	}
	if (!failures_.empty())
		std::fprintf(stderr, "%s", st_.logs().c_str());
	if (!opt_.out.empty()) {
		std::error_code ec;
		std::filesystem::create_directories(opt_.out, ec);
		for (const auto &e : std::filesystem::directory_iterator(st_.dir().path(), ec))
			if (e.is_regular_file())
				std::filesystem::copy_file(e.path(), opt_.out + "/" + e.path().filename().string(),
							   std::filesystem::copy_options::overwrite_existing, ec);
	}
	report();
	if (g_stop) {
		std::printf("soak: interrupted; everything it started is stopped\n");
		return 130;
	}
	if (!started)
		return 2;
	return failures_.empty() ? 0 : 1;
}

bool parse_number(const char *s, double *out)
{
	char *end = nullptr;
	errno = 0;
	double v = std::strtod(s, &end);
	if (errno || end == s || *end || !(v >= 0) || v > 100000)
		return false;
	*out = v;
	return true;
}

int usage()
{
	std::fprintf(stderr, "usage: soak [--minutes M] [--warmup M] [--seed N] [--out DIR] [--rss-growth-kib N]\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (i + 1 >= argc)
			return usage();
		const char *v = argv[++i];
		if (a == "--minutes") {
			if (!parse_number(v, &o.minutes) || o.minutes <= 0)
				return usage();
		} else if (a == "--warmup") {
			if (!parse_number(v, &o.warmup))
				return usage();
			o.warmup_set = true;
		} else if (a == "--seed") {
			char *end = nullptr;
			errno = 0;
			o.seed = std::strtoull(v, &end, 10);
			if (errno || end == v || *end || *v == '-')
				return usage();
			o.seed_set = true;
		} else if (a == "--out") {
			o.out = v;
		} else if (a == "--rss-growth-kib") {
			double kb = 0;
			if (!parse_number(v, &kb) || kb < 0)
				return usage();
			o.rss_growth_max_kb = static_cast<int64_t>(kb);
		} else
			return usage();
	}
	// The growth is judged after five minutes; a short run takes its first
	// quarter instead.
	if (!o.warmup_set)
		o.warmup = std::min(5.0, o.minutes / 4);
	if (!o.seed_set)
		o.seed = std::random_device{}() ^ static_cast<uint64_t>(qor_real_us());
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	signal(SIGPIPE, SIG_IGN);
	setvbuf(stdout, nullptr, _IOLBF, 0);
	soak s(o);
	return s.run();
}
