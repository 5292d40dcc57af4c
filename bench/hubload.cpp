// Whole-process benchmark of sensorhub: the daemon under the device shim against the
// station simulator, at the lidar rates given, measured from /proc.
//
// Per case: CPU of sensorhub (all threads, the shim's work included) in % of one core,
// voluntary and involuntary context switches a second summed over its threads (a
// thread that goes to sleep counts one voluntary switch: its wake-ups), the latency
// from the lidar's send to the arrival of the points (PTS stream, p50 and p99), the
// segments lost (those the simulator sent during the window that did not arrive as
// points within a second after it: dropped, or still queued behind a bottleneck), the
// segments Coll main dropped as stale (its D), and the resident memory at the start and
// the end of the window. Runs the programs of its own build; --hub names another sensorhub (a
// build of older code, to compare).
#include "base/clock.h"
#include "stream/pkt.h"
#include "teststation.h"
#include "testproc.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr double BASE_SCAN_RATE = 15.0; // 1x: 15 scans of 22 segments, 330 segments a second
constexpr int SEGMS_PER_SCAN = 22;
constexpr int WARMUP_MS = 3000;

struct thread_sample {
	std::string name;
	uint64_t cpu_ns = 0;
	uint64_t vcsw = 0;
};

struct proc_sample {
	int64_t t_us = 0;
	uint64_t cpu_ns = 0; // time on a CPU, all threads
	uint64_t vcsw = 0, ivcsw = 0;
	long rss_kb = 0;
	std::vector<thread_sample> threads; // by thread id, in /proc's order
};

long status_field(const std::string &path, const char *name)
{
	std::ifstream in(path);
	std::string line;
	size_t n = std::strlen(name);
	while (std::getline(in, line))
		if (line.compare(0, n, name) == 0)
			return std::atol(line.c_str() + n);
	return 0;
}

// Time a thread has run, from the scheduler's own account (/proc/.../schedstat, in ns).
// The user and system times of /proc/.../stat are sampled at the clock tick, which
// over-counts a thread that wakes briefly and often and is unreliable below 1 %.
uint64_t sched_ns(const std::string &path)
{
	std::ifstream st(path);
	uint64_t ns = 0;
	st >> ns;
	return ns;
}

proc_sample sample(pid_t pid)
{
	proc_sample s;
	s.t_us = qor_mono_us();
	std::string base = "/proc/" + std::to_string(pid);
	s.rss_kb = status_field(base + "/status", "VmRSS:");
	if (DIR *d = opendir((base + "/task").c_str())) {
		while (dirent *e = readdir(d)) {
			if (e->d_name[0] == '.')
				continue;
			std::string task = base + "/task/" + e->d_name;
			thread_sample t;
			t.name = e->d_name;
			t.cpu_ns = sched_ns(task + "/schedstat");
			s.cpu_ns += t.cpu_ns;
			t.vcsw = static_cast<uint64_t>(status_field(task + "/status", "voluntary_ctxt_switches:"));
			s.vcsw += t.vcsw;
			s.ivcsw += static_cast<uint64_t>(status_field(task + "/status", "nonvoluntary_ctxt_switches:"));
			s.threads.push_back(t);
		}
		closedir(d);
	}
	return s;
}

double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
	return v[std::min(i, v.size() - 1)];
}

// The simulator's count of lidar frames sent, from its status line; -1 when unknown.
long sim_lidar_frames(station_run *st)
{
	std::string s = st->sim_cmd("status");
	size_t at = s.find("lidar_frames=");
	return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 13);
}

// Lidar D of the last statistics line of Coll main.
long last_drop_count(const std::string &out)
{
	static const std::regex re(R"(Coll\(\d\) [0-9.]+ LDR: M=\d+ U=\d+ D=(\d+))");
	long d = -1;
	for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
		d = std::atol((*it)[1].str().c_str());
	return d;
}

struct options {
	std::string hub;       // empty: this build's sensorhub
	int seconds = 10;
	std::vector<double> rates{1, 2, 3, 4};
	bool idle = true;
	bool threads = false; // a line per thread after each case
};

struct result {
	std::string name;
	double segms_per_s = 0, cpu = 0, vcsw = 0, ivcsw = 0, p50 = 0, p99 = 0;
	long lost = 0, dropped = -1, rss0 = 0, rss1 = 0, packets = 0;
	std::string error;
	std::string thread_lines;
};

result run_case(const options &o, const std::string &name, double mult, bool collect)
{
	result r;
	r.name = name;
	station_run st;
	std::string why;
	char rate[32];
	std::snprintf(rate, sizeof rate, "%.2f", BASE_SCAN_RATE * mult);
	if (!st.start_sim({"--scan-rate", rate, "--coll-ctl", collect ? "1" : "0"}, &why) ||
	    !st.start_hub(&why, "sensorhub", o.hub)) {
		r.error = why;
		return r;
	}
	pid_t pid = st.hub.pid();
	stream_tap pts, ldr;
	if (collect) {
		// The head turns, so that every segment gets its angle and becomes points;
		// two clients, as a viewer and a recorder would be.
		if (!station_rotate_head(st.sim_dir() + "/board.tty", 30.0) || !pts.open(4010) || !ldr.open(4002)) {
			r.error = "cannot rotate the head or connect to the streams";
			(void)st.stop_all();
			return r;
		}
	}
	test_sleep_ms(WARMUP_MS);
	long sent0 = sim_lidar_frames(&st);
	int64_t real0 = qor_real_us();
	proc_sample a = sample(pid);
	test_sleep_ms(o.seconds * 1000);
	proc_sample b = sample(pid);
	int64_t real1 = qor_real_us();
	long sent1 = sim_lidar_frames(&st);
	// What is on its way (the 150 ms wait and less) arrives meanwhile.
	test_sleep_ms(1000);
	int64_t real_minus_mono = qor_real_us() - qor_mono_us();
	std::vector<tap_packet> pk = pts.packets();
	pts.close();
	ldr.close();
	std::string hub_out = st.hub.out();
	r.dropped = last_drop_count(hub_out);
	std::string problems = st.stop_all();
	if (!problems.empty())
		r.error = problems;

	double dt = static_cast<double>(b.t_us - a.t_us) * 1e-6;
	r.cpu = static_cast<double>(b.cpu_ns - a.cpu_ns) * 1e-9 / dt * 100;
	r.vcsw = static_cast<double>(b.vcsw - a.vcsw) / dt;
	r.ivcsw = static_cast<double>(b.ivcsw - a.ivcsw) / dt;
	r.rss0 = a.rss_kb;
	r.rss1 = b.rss_kb;
	for (const thread_sample &tb : b.threads) {
		for (const thread_sample &ta : a.threads) {
			if (ta.name != tb.name)
				continue;
			// The daemon names its threads by their kernel ids in its enter lines.
			std::string who = "other (" + tb.name + ")";
			std::smatch m;
			std::regex re("(Coll main|Coll aux|Calc|Output main|Output aux) thread " + tb.name + " enter");
			if (std::regex_search(hub_out, m, re))
				who = m[1].str();
			else if (hub_out.find("Enter main loop " + tb.name + "\n") != std::string::npos)
				who = "main";
			char line[160];
			std::snprintf(line, sizeof line, "    %-24s CPU %5.2f %%  vol cs/s %6.0f\n", who.c_str(),
				      static_cast<double>(tb.cpu_ns - ta.cpu_ns) * 1e-9 / dt * 100,
				      static_cast<double>(tb.vcsw - ta.vcsw) / dt);
			r.thread_lines += line;
		}
	}
	// The segments received during the window (their stamps) and their latency.
	std::vector<double> lat;
	for (const tap_packet &p : pk) {
		int64_t ts = static_cast<int64_t>(p.pts.ts_us);
		if (ts >= real0 && ts < real1)
			lat.push_back(static_cast<double>(p.t_us + real_minus_mono - ts) * 1e-3);
	}
	r.packets = static_cast<long>(lat.size());
	if (collect && sent0 >= 0 && sent1 >= sent0)
		r.lost = std::max(0L, (sent1 - sent0) - r.packets);
	r.segms_per_s = collect ? static_cast<double>(lat.size()) / dt : BASE_SCAN_RATE * mult * SEGMS_PER_SCAN;
	r.p50 = percentile(lat, 0.50);
	r.p99 = percentile(lat, 0.99);
	return r;
}

void print_row(const result &r, bool collect)
{
	if (!r.error.empty()) {
		std::printf("| %-22s | failed: %s |\n", r.name.c_str(), r.error.c_str());
		return;
	}
	if (collect)
		std::printf("| %-22s | %6.0f | %6.2f | %7.0f | %5.0f | %6.1f | %6.1f | %5ld | %4ld | %5.1f | %5.1f |\n",
			    r.name.c_str(), r.segms_per_s, r.cpu, r.vcsw, r.ivcsw, r.p50, r.p99, r.lost, r.dropped,
			    static_cast<double>(r.rss0) / 1024, static_cast<double>(r.rss1) / 1024);
	else
		std::printf("| %-22s | %6.0f | %6.2f | %7.0f | %5.0f | %6s | %6s | %5s | %4s | %5.1f | %5.1f |\n",
			    r.name.c_str(), r.segms_per_s, r.cpu, r.vcsw, r.ivcsw, "-", "-", "-", "-",
			    static_cast<double>(r.rss0) / 1024, static_cast<double>(r.rss1) / 1024);
	std::fflush(stdout);
}

const char USAGE[] =
	"usage: hubload [--hub PATH] [--seconds N] [--rates M,M,...] [--no-idle]\n"
	"  --hub PATH      the sensorhub to measure (default: this build's)\n"
	"  --seconds N     length of each measured window after 3 s of warm-up (default 10)\n"
	"  --rates LIST    lidar rates as multiples of 330 segments a second (default 1,2,3,4)\n"
	"  --no-idle       skip the idle case (collection off, no clients)\n"
	"  --threads       after each case, CPU and wake-ups of each thread of sensorhub\n";

bool parse(int argc, char **argv, options *o)
{
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		bool has = i + 1 < argc;
		if (a == "--hub" && has) {
			o->hub = argv[++i];
		} else if (a == "--seconds" && has) {
			o->seconds = std::atoi(argv[++i]);
			if (o->seconds < 1)
				return false;
		} else if (a == "--rates" && has) {
			o->rates.clear();
			std::stringstream in(argv[++i]);
			std::string m;
			while (std::getline(in, m, ',')) {
				double v = std::atof(m.c_str());
				if (!(v > 0 && v * BASE_SCAN_RATE <= 100))
					return false;
				o->rates.push_back(v);
			}
		} else if (a == "--threads") {
			o->threads = true;
		} else if (a == "--no-idle") {
			o->idle = false;
		} else {
			return false;
		}
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	if (!parse(argc, argv, &o)) {
		std::fputs(USAGE, stderr);
		return 2;
	}
	std::printf("sensorhub %s, %d s per case after %d s of warm-up\n\n", o.hub.empty() ? bin_path("sensorhub").c_str() : o.hub.c_str(),
		    o.seconds, WARMUP_MS / 1000);
	std::printf("| case                   | segm/s |  CPU %% | vol cs/s | inv/s | p50 ms | p99 ms |  lost |    D | RSS0 MB | RSS1 MB |\n");
	std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
	int failed = 0;
	if (o.idle) {
		result r = run_case(o, "idle (1x, coll. off)", 1, false);
		print_row(r, false);
		if (o.threads)
			std::fputs(r.thread_lines.c_str(), stdout);
		failed += !r.error.empty();
	}
	for (double m : o.rates) {
		char name[48];
		std::snprintf(name, sizeof name, "%gx, 2 clients", m);
		result r = run_case(o, name, m, true);
		print_row(r, true);
		if (o.threads)
			std::fputs(r.thread_lines.c_str(), stdout);
		failed += !r.error.empty();
	}
	return failed ? 1 : 0;
}
