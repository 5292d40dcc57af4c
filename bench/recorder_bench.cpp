// The scan recorder of ctrlweb: its CPU while it records the streams at the
// lidar's rate, and the time from the end of SCAN until a whole turn of 1.5
// million points is finished and listed in the store. A fake sensorhub on
// ephemeral loopback ports sends the packets as sensorhub builds them.
#include "benchturn.h"

#include "base/clock.h"
#include "ctrlstate.h"
#include "recorder.h"
#include "scanstore.h"
#include "stream/pkt_build.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// The lidar: 20 scans a second of 22 segments of 49 points; sensorhub sends
// one PTS packet per segment.
constexpr int PACKETS_PER_S = 440;
constexpr int POINTS_PER_PACKET = 49;

int listen_loopback(int *port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
	    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
		return -1;
	*port = ntohs(a.sin_port);
	return fd;
}

// One stream port of the fake sensorhub.
struct fake_port {
	int lfd = -1, cfd = -1, port = 0;
	fake_port() { lfd = listen_loopback(&port); }
	~fake_port()
	{
		if (cfd >= 0)
			close(cfd);
		if (lfd >= 0)
			close(lfd);
	}
	bool accept_client()
	{
		cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
		return cfd >= 0;
	}
	void send_all(const std::vector<uint8_t> &b, size_t from, size_t to)
	{
		while (from < to) {
			ssize_t w = send(cfd, b.data() + from, to - from, MSG_NOSIGNAL);
			if (w <= 0)
				return;
			from += static_cast<size_t>(w);
		}
	}
	// Waits until the recorder has taken every byte sent.
	void drained()
	{
		int queued = 1;
		while (ioctl(cfd, SIOCOUTQ, &queued) == 0 && queued > 0)
			qor_sleep_us(1000);
	}
};

int op_misc(void *, int) { return 0; }
int op_motion(void *, int, float, float) { return 0; }
int op_request(void *, control_ctx *, const sensor_request *) { return 0; }
void op_sleep(void *, int64_t) {}
const char *op_strerror(void *, int) { return ""; }
const control_ops OPS = {op_misc, op_motion, op_request, op_sleep, op_strerror};

// The control context and a recorder on a scratch store, connected to the fake ports.
struct bench_station {
	qor_config cfg{};
	sensor_reply sensor{};
	sercmd_state board{};
	sercmd_param param{};
	control_ctx ctx{};
	fake_port pts, img;
	std::string dir;
	recorder *rec = nullptr;

	explicit bench_station(bool finish)
	{
		char tmpl[] = "/tmp/recorder_bench.XXXXXX";
		dir = mkdtemp(tmpl) ? tmpl : "";
		snprintf(cfg.store.path, sizeof cfg.store.path, "%s/scans", dir.c_str());
		cfg.store.size_mb = 2048;
		cfg.control.scan_start_angle = -180;
		cfg.control.scan_stop_angle = 180;
		cfg.control.scan_speed = BENCHTURN_TURN_SPEED;
		cfg.camera.hfov = 70;
		ctrlstate_init(&ctx, &cfg, &sensor, &board, &param, &OPS, nullptr, 0);
		recorder_opts o;
		o.pts_port = pts.port;
		o.img_port = img.port;
		if (!finish)
			o.finish = nullptr;
		std::string err;
		rec = recorder_create(cfg, o, &err);
		if (rec && recorder_start(rec, &ctx) == 0 && pts.accept_client() && img.accept_client())
			qor_sleep_us(100000); // both links report connected
	}
	~bench_station()
	{
		recorder_destroy(rec);
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}
	bool ok() const { return rec && pts.cfd >= 0 && img.cfd >= 0; }
	void enter_scan() { ctrlstate_transition(&ctx, STATE_SCAN, qor_mono_us(), "scanning"); }
	void leave_scan() { ctrlstate_enter_busy(&ctx, STATE_READY, 5, qor_mono_us(), "busy to get ready"); }
};

// The turn's points as PTS packets of one segment each, and its frames as IMG
// packets, every packet's bytes in a row; *ends gets the end of each packet.
void build_stream(const benchturn &t, size_t max_points, std::vector<uint8_t> *pts_bytes,
		  std::vector<size_t> *pts_ends, std::vector<uint8_t> *img_bytes, std::vector<size_t> *img_ends)
{
	compbuf_ptr cb(compbuf_create());
	size_t n = std::min(max_points, t.points.size());
	for (size_t at = 0; at < n; at += POINTS_PER_PACKET) {
		size_t cnt = std::min<size_t>(POINTS_PER_PACKET, n - at);
		std::vector<pts_point> pp(cnt);
		for (size_t i = 0; i < cnt; i++) {
			const scanprod_point &sp = t.points[at + i];
			pp[i] = pts_point{sp.x_mm, sp.y_mm, sp.z_mm, sp.attr};
		}
		pts_hdr h{};
		h.arcsec = t.points[at].head_arcsec;
		h.count = static_cast<uint16_t>(cnt);
		uint8_t hdr[PKT_HDR_SIZE];
		const uint8_t *payload = nullptr;
		uint32_t len = 0;
		(void)pkt_build_pts(cb.get(), &h, pp.data(), cnt, hdr, &payload, &len);
		pts_bytes->insert(pts_bytes->end(), hdr, hdr + sizeof hdr);
		pts_bytes->insert(pts_bytes->end(), payload, payload + len);
		pts_ends->push_back(pts_bytes->size());
	}
	for (size_t i = 0; i < t.frames.size(); i++) {
		img_hdr h{};
		h.match_state = 2;
		h.arcsec = static_cast<int32_t>(std::lround(t.frames[i].head_deg * 3600.0));
		h.width = BENCHTURN_FRAME_W;
		h.height = BENCHTURN_FRAME_H;
		const std::vector<uint8_t> &j = t.jpegs[i];
		uint8_t hdr[PKT_HDR_SIZE], img[IMG_HDR_SIZE];
		(void)pkt_build_img(&h, j.data(), static_cast<uint32_t>(j.size()), hdr, img);
		img_bytes->insert(img_bytes->end(), hdr, hdr + sizeof hdr);
		img_bytes->insert(img_bytes->end(), img, img + sizeof img);
		img_bytes->insert(img_bytes->end(), j.begin(), j.end());
		img_ends->push_back(img_bytes->size());
	}
}

double cpu_s(clockid_t id)
{
	timespec ts;
	clock_gettime(id, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One second of the streams per iteration, sent in tenths at their pace: 440
// point packets and one camera frame. The counter core_pct is the CPU the
// process spent besides the sending thread, as a share of one core.
void BM_RecorderAtLidarRate(benchmark::State &state)
{
	const benchturn &t = benchturn_whole();
	std::vector<uint8_t> pb, ib;
	std::vector<size_t> pe, ie;
	build_stream(t, PACKETS_PER_S * POINTS_PER_PACKET, &pb, &pe, &ib, &ie);
	bench_station st(false);
	if (!st.ok()) {
		state.SkipWithError("recorder not connected");
		return;
	}
	st.enter_scan();
	double proc_cpu = 0, send_cpu = 0, real = 0;
	for (auto _ : state) {
		double p0 = cpu_s(CLOCK_PROCESS_CPUTIME_ID), s0 = cpu_s(CLOCK_THREAD_CPUTIME_ID);
		int64_t t0 = qor_mono_us();
		for (int tenth = 0; tenth < 10; tenth++) {
			size_t from = tenth == 0 ? 0 : pe[static_cast<size_t>(tenth * PACKETS_PER_S / 10 - 1)];
			size_t to = pe[static_cast<size_t>((tenth + 1) * PACKETS_PER_S / 10 - 1)];
			st.pts.send_all(pb, from, to);
			if (tenth == 0)
				st.img.send_all(ib, 0, ie[0]);
			int64_t next = t0 + (tenth + 1) * 100000;
			int64_t now = qor_mono_us();
			if (next > now)
				qor_sleep_us(next - now);
		}
		st.pts.drained();
		st.img.drained();
		proc_cpu += cpu_s(CLOCK_PROCESS_CPUTIME_ID) - p0;
		send_cpu += cpu_s(CLOCK_THREAD_CPUTIME_ID) - s0;
		real += static_cast<double>(qor_mono_us() - t0) / 1e6;
	}
	st.leave_scan();
	state.counters["core_pct"] = 100.0 * (proc_cpu - send_cpu) / real;
	state.counters["points_per_s"] = PACKETS_PER_S * POINTS_PER_PACKET;
}
BENCHMARK(BM_RecorderAtLidarRate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A whole turn received as fast as the loopback carries it, then SCAN ends:
// the time until the scan is listed, finished (coloured PLY, preview,
// meta.json) and synced into the store.
void BM_ScanEndToListed(benchmark::State &state)
{
	const benchturn &t = benchturn_whole();
	std::vector<uint8_t> pb, ib;
	std::vector<size_t> pe, ie;
	build_stream(t, t.points.size(), &pb, &pe, &ib, &ie);
	for (auto _ : state) {
		bench_station st(true);
		if (!st.ok()) {
			state.SkipWithError("recorder not connected");
			return;
		}
		st.enter_scan();
		st.img.send_all(ib, 0, ib.size());
		st.pts.send_all(pb, 0, pb.size());
		st.pts.drained();
		st.img.drained();
		qor_sleep_us(50000); // the last bytes read are written
		int64_t t0 = qor_mono_us();
		st.leave_scan();
		std::vector<scanstore_entry> list;
		std::string err;
		for (;;) {
			recorder_status rs = recorder_get_status(st.rec);
			if (!rs.recording && rs.scan_id.empty() && scanstore_list(st.cfg.store.path, &list, &err) == 0 &&
			    !list.empty())
				break;
			qor_sleep_us(2000);
		}
		state.SetIterationTime(static_cast<double>(qor_mono_us() - t0) / 1e6);
		state.counters["points"] = static_cast<double>(t.points.size());
		state.counters["MB"] = static_cast<double>(list.empty() ? 0 : list[0].bytes) / 1e6;
	}
}
BENCHMARK(BM_ScanEndToListed)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
