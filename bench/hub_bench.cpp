// sensorhub's per-segment path: lidar frame parsing, head-angle interpolation, point
// computation and the compressed LDR/PTS packets, on realistic inputs.
#include "benchdata.h"

#include "calc.h"
#include "headangle.h"
#include "lidarframe.h"
#include "output.h"
#include "records.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

void quiet(void *, bool, const char *) {}

// The 22 segments of one scan as the parser makes them, for the stages after it.
struct scan_segms {
	local_queue q;
	std::vector<lidar_segm *> v;

	scan_segms()
	{
		std::vector<uint8_t> bytes;
		benchdata_scan_frames(42, &bytes);
		auto p = std::make_unique<lidarframe_parser>();
		lidarframe_init(p.get());
		p->log = quiet;
		lidarframe_feed(p.get(), bytes.data(), bytes.size(), 1700000000000000ull, 0.0f, &q);
		for (qnode *n = q.first; n; n = n->next) {
			lidar_segm *s = qrecord<lidar_segm>(n);
			// As the collection leaves a matched segment: head 30 degrees round.
			s->match_state = REC_MATCHED;
			s->arcsec = 30 * 3600;
			v.push_back(s);
		}
	}
	~scan_segms()
	{
		while (lidar_segm *s = lq_pop<lidar_segm>(&q))
			rec_segm_free(s);
	}
};

// The mounting of the station's lidar: tilted 2 degrees about its beam axis and
// 8 cm off the rotation axis.
coll_var station_var()
{
	coll_var v{};
	const double c = 0.99939082701909576, s = 0.034899496702500969;
	const double rot[9] = {1, 0, 0, 0, c, -s, 0, s, c};
	for (int i = 0; i < 9; i++)
		v.p_rot[i] = rot[i];
	v.p_offset_hori = 0.08;
	v.p_offset_vert = 0.12;
	return v;
}

// One scan's frames fed in receives of range(0) bytes; 229 is one frame per receive
// (the lidar's pace), 1460 a full TCP segment cutting frames, 5038 the whole scan.
void BM_LidarFrameParse(benchmark::State &state)
{
	std::vector<uint8_t> bytes;
	benchdata_scan_frames(42, &bytes);
	const size_t recv = static_cast<size_t>(state.range(0));
	auto p = std::make_unique<lidarframe_parser>();
	lidarframe_init(p.get());
	p->log = quiet;
	local_queue out;
	uint64_t ts = 1700000000000000ull;
	for (auto _ : state) {
		int got = 0;
		for (size_t off = 0; off < bytes.size(); off += recv) {
			size_t n = std::min(recv, bytes.size() - off);
			got += lidarframe_feed(p.get(), bytes.data() + off, n, ts, 0.0f, &out);
			ts += 100;
		}
		// The records are part of the cost: the collection frees or passes on each one.
		while (lidar_segm *s = lq_pop<lidar_segm>(&out))
			rec_segm_free(s);
		if (got != BENCHDATA_SEGMS) {
			state.SkipWithError("a scan did not parse into 22 segments");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations() * BENCHDATA_SEGMS);
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_LidarFrameParse)->Arg(BENCHDATA_FRAME_LEN)->Arg(1460)->Arg(BENCHDATA_SEGMS * BENCHDATA_FRAME_LEN);

// One matched segment of 49 points to station coordinates, the filter on.
void BM_CalcPoints(benchmark::State &state)
{
	scan_segms segs;
	const coll_var var = station_var();
	const calc_filter f = calc_filter_make(-130.0, 130.0);
	size_t i = 0;
	for (auto _ : state) {
		pts_block *b = calc_points(segs.v[i], var, f);
		benchmark::DoNotOptimize(b);
		pts_free(b);
		i = (i + 1) % segs.v.size();
	}
	state.SetItemsProcessed(state.iterations() * BENCHDATA_POINTS);
}
BENCHMARK(BM_CalcPoints);

// Encoder position of a lidar segment over a 400 ms history of range(0) records (one
// per encoder report: 2 ms reports give 200) while the head turns at 20 deg/s. The
// collection matches a segment as soon as a newer encoder record exists, so the
// timestamps asked for lie in the newest tenth of the history, where the search
// from the oldest record is longest.
void BM_HeadAngleInterp(benchmark::State &state)
{
	const int n = static_cast<int>(state.range(0));
	const int64_t interval = 400000 / n;
	const uint64_t t0 = 5000000000ull;
	const int64_t real_off = 1700000000000000ll;
	const int32_t spr = 51200;
	local_queue h;
	benchdata_history(&h, n, interval, 20.0, spr, t0, real_off);
	std::vector<int64_t> ts;
	for (int k = 0; k < 64; k++) {
		ts.push_back(static_cast<int64_t>(t0) + real_off + 360000 + k * 550);
		if (interp_millisteps_by_syncts(&h, ts.back(), 0, spr) < 0)
			state.SkipWithError("the history does not enclose the timestamps");
	}
	size_t k = 0;
	for (auto _ : state) {
		int32_t p = interp_millisteps_by_syncts(&h, ts[k], 0, spr);
		benchmark::DoNotOptimize(p);
		k = (k + 1) % ts.size();
	}
	benchdata_free_history(&h);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeadAngleInterp)->Arg(200)->Arg(400);

// The LDR packet of a segment, level -1 zstd through the output thread's reused buffer.
void BM_LdrPacket(benchmark::State &state)
{
	scan_segms segs;
	compbuf_ptr cb(compbuf_create());
	std::vector<ldr_point> scratch;
	uint8_t hdr[PKT_HDR_SIZE];
	int64_t raw = 0, sent = 0;
	size_t i = 0;
	for (auto _ : state) {
		const uint8_t *payload = nullptr;
		uint32_t len = 0;
		if (outp_ldr_packet(cb.get(), &scratch, segs.v[i], hdr, &payload, &len) != 0) {
			state.SkipWithError("LDR packet not built");
			break;
		}
		raw += static_cast<int64_t>(LDR_HDR_SIZE + LDR_POINT_SIZE * segs.v[i]->count);
		sent += len;
		i = (i + 1) % segs.v.size();
	}
	state.SetBytesProcessed(raw);
	state.SetItemsProcessed(state.iterations());
	state.counters["ratio"] = raw ? static_cast<double>(sent) / static_cast<double>(raw) : 0;
}
BENCHMARK(BM_LdrPacket);

// The PTS packet of a segment's points, as BM_LdrPacket.
void BM_PtsPacket(benchmark::State &state)
{
	scan_segms segs;
	const coll_var var = station_var();
	const calc_filter f = calc_filter_make(-130.0, 130.0);
	std::vector<pts_block *> blocks;
	for (lidar_segm *s : segs.v)
		blocks.push_back(calc_points(s, var, f));
	compbuf_ptr cb(compbuf_create());
	uint8_t hdr[PKT_HDR_SIZE];
	int64_t raw = 0, sent = 0;
	size_t i = 0;
	for (auto _ : state) {
		const uint8_t *payload = nullptr;
		uint32_t len = 0;
		if (!blocks[i] || outp_pts_packet(cb.get(), blocks[i], hdr, &payload, &len) != 0) {
			state.SkipWithError("PTS packet not built");
			break;
		}
		raw += static_cast<int64_t>(PTS_HDR_SIZE + PTS_POINT_SIZE * blocks[i]->count);
		sent += len;
		i = (i + 1) % blocks.size();
	}
	for (pts_block *b : blocks)
		pts_free(b);
	state.SetBytesProcessed(raw);
	state.SetItemsProcessed(state.iterations());
	state.counters["ratio"] = raw ? static_cast<double>(sent) / static_cast<double>(raw) : 0;
}
BENCHMARK(BM_PtsPacket);

} // namespace

BENCHMARK_MAIN();
