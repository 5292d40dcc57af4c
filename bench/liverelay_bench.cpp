// The live relay at the lidar's rate: what it costs ctrlweb to turn one second
// of the point stream into frames for three live clients.
#include "liverelay.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// One second of the point stream as the recorder's tap sees it: 440 packets
// of 49 points (20 lidar sweeps of 22 segments), decompressed.
std::vector<std::vector<uint8_t>> one_second()
{
	std::vector<std::vector<uint8_t>> out;
	for (int i = 0; i < 440; i++) {
		pts_hdr h;
		h.scan = static_cast<uint32_t>(i / 22);
		h.segm = static_cast<uint16_t>(i % 22);
		h.count = 49;
		h.arcsec = i * 30;
		std::vector<uint8_t> p(PTS_HDR_SIZE + 49 * PTS_POINT_SIZE);
		pkt_pts_hdr_encode(&h, p.data());
		for (int k = 0; k < 49; k++) {
			const pts_point pt{1000 + k, -2000 + i, 1500 - k, static_cast<uint32_t>(k)};
			pkt_pts_point_encode(&pt, p.data() + PTS_HDR_SIZE + k * PTS_POINT_SIZE);
		}
		out.push_back(std::move(p));
	}
	return out;
}

// A client that takes each frame as a socket write would: one copy.
std::atomic<uint64_t> g_bytes{0};
int copy_send(void *, bool, const void *data, size_t len)
{
	static thread_local std::vector<uint8_t> sink(1 << 16);
	if (sink.size() < len)
		sink.resize(len);
	memcpy(sink.data(), data, len);
	g_bytes += len;
	return 0;
}

// Per iteration: one second of the stream through the tap, then until every
// client has written it. core_pct is that (real) time as a share of the second
// it stands for: near the relay's cost on one core, as its threads mostly run
// one after the other.
void BM_RelayAtLidarRate(benchmark::State &state)
{
	const auto packets = one_second();
	liverelay *lr = liverelay_create(liverelay_opts{});
	std::vector<liverelay_client *> clients;
	for (int i = 0; i < 3; i++)
		clients.push_back(liverelay_attach(lr, copy_send, nullptr, "bench", nullptr));
	const uint64_t per_second = 3 * 440 * (LIVERELAY_HDR_SIZE + 49 * LIVERELAY_POINT_SIZE);
	pkt_hdr ph;
	ph.msg = PKT_MSG_PTS;
	for (auto _ : state) {
		const uint64_t want = g_bytes.load() + per_second;
		for (const auto &p : packets)
			liverelay_tap(lr, ph, p.data(), static_cast<uint32_t>(p.size()));
		while (g_bytes.load() < want)
			std::this_thread::yield();
	}
	state.counters["core_pct"] = benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
						       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
	state.counters["lost"] = static_cast<double>(liverelay_get_stats(lr).lost_frames);
	for (liverelay_client *c : clients)
		liverelay_detach(lr, c);
	liverelay_destroy(lr);
}
BENCHMARK(BM_RelayAtLidarRate)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
