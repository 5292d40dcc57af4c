// The viewer's side of a stream: the packet reader taking one second of the point or
// lidar stream (20 scans of 22 compressed packets) in receives of range(0) bytes.
#include "benchdata.h"

#include "calc.h"
#include "lidarframe.h"
#include "output.h"
#include "records.h"
#include "stream/pkt_reader.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void quiet(void *, bool, const char *) {}

enum stream_kind { STREAM_PTS, STREAM_LDR };

// One second of a stream as sensorhub sends it, built by its own packet code from the
// parsed frames of 20 scans.
std::vector<uint8_t> one_second(stream_kind kind, int *npackets)
{
	std::vector<uint8_t> frames;
	for (int s = 0; s < BENCHDATA_SCANS_PER_S; s++)
		benchdata_scan_frames(static_cast<uint16_t>(100 + s), &frames);
	auto p = std::make_unique<lidarframe_parser>();
	lidarframe_init(p.get());
	p->log = quiet;
	local_queue segs;
	lidarframe_feed(p.get(), frames.data(), frames.size(), 1700000000000000ull, 0.0f, &segs);

	coll_var var{};
	var.p_rot[0] = var.p_rot[4] = var.p_rot[8] = 1;
	var.p_offset_hori = 0.08;
	const calc_filter f = calc_filter_make(-130.0, 130.0);
	compbuf_ptr cb(compbuf_create());
	std::vector<ldr_point> scratch;
	std::vector<uint8_t> out;
	*npackets = 0;
	int32_t arcsec = -180 * 3600;
	while (lidar_segm *s = lq_pop<lidar_segm>(&segs)) {
		s->match_state = REC_MATCHED;
		s->arcsec = arcsec;
		arcsec += 1080; // 20 deg/s over 22 segments per 50 ms
		uint8_t hdr[PKT_HDR_SIZE];
		const uint8_t *payload = nullptr;
		uint32_t len = 0;
		int rc;
		if (kind == STREAM_LDR) {
			rc = outp_ldr_packet(cb.get(), &scratch, s, hdr, &payload, &len);
		} else {
			pts_block *b = calc_points(s, var, f);
			rc = b ? outp_pts_packet(cb.get(), b, hdr, &payload, &len) : -1;
			pts_free(b);
		}
		rec_segm_free(s);
		if (rc != 0)
			continue;
		out.insert(out.end(), hdr, hdr + PKT_HDR_SIZE);
		out.insert(out.end(), payload, payload + len);
		++*npackets;
	}
	return out;
}

void reader_bench(benchmark::State &state, stream_kind kind)
{
	int expect = 0;
	const std::vector<uint8_t> bytes = one_second(kind, &expect);
	const size_t recv = static_cast<size_t>(state.range(0));
	pkt_reader_ptr rd(pkt_reader_create());
	if (!rd || expect != BENCHDATA_SCANS_PER_S * BENCHDATA_SEGMS)
		state.SkipWithError("no reader or no stream");
	uint64_t points = 0;
	for (auto _ : state) {
		int packets = 0;
		size_t off = 0;
		while (off < bytes.size()) {
			// As the viewer does: receive straight into the reader's free space.
			size_t room = 0;
			uint8_t *dst = pkt_reader_space(rd.get(), &room);
			size_t n = std::min({recv, room, bytes.size() - off});
			std::memcpy(dst, bytes.data() + off, n);
			(void)pkt_reader_commit(rd.get(), n);
			off += n;
			pkt_event ev;
			while (pkt_reader_next(rd.get(), &ev)) {
				if (ev.type != PKT_EV_PACKET)
					continue;
				packets++;
				// The header of the payload is read as every consumer does.
				if (kind == STREAM_PTS) {
					pts_hdr h;
					if (pkt_pts_decode(ev.payload, ev.payload_len, &h) == 0)
						points += h.count;
				} else {
					ldr_hdr h;
					if (pkt_ldr_decode(ev.payload, ev.payload_len, &h) == 0)
						points += h.count;
				}
			}
		}
		if (packets != expect) {
			state.SkipWithError("packets lost in the reader");
			break;
		}
	}
	benchmark::DoNotOptimize(points);
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
	state.SetItemsProcessed(state.iterations() * expect);
	state.counters["stream_bytes"] = static_cast<double>(bytes.size());
}

void BM_ReaderPts(benchmark::State &state)
{
	reader_bench(state, STREAM_PTS);
}
void BM_ReaderLdr(benchmark::State &state)
{
	reader_bench(state, STREAM_LDR);
}
// 1460: one TCP segment per receive; 65536: a loaded viewer draining its socket.
BENCHMARK(BM_ReaderPts)->Arg(1460)->Arg(65536);
BENCHMARK(BM_ReaderLdr)->Arg(1460)->Arg(65536);

} // namespace

BENCHMARK_MAIN();
