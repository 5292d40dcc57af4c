// Colouring a scan from its camera frames: a whole turn of the simulated room
// at 5 deg/s (1440 lidar scans, about 1.5 million points) with one camera frame
// a second (72 frames of 1920 x 1080, the configuration's default size).
#include "benchturn.h"

#include "base/unique_fd.h"
#include "scanprod/scancolour.h"
#include "scanprod/scanprod.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const scanprod_camera CAM{0, 0, 0, 0, 0, 70};

// The colouring step alone, frames from memory: every frame's header, each
// frame decoded about once, every point projected.
void BM_ColourTurn(benchmark::State &state)
{
	const benchturn &t = benchturn_whole();
	uint64_t coloured = 0, decodes = 0;
	for (auto _ : state) {
		scancolour_ctx c;
		std::string why;
		scancolour_init(&c, CAM, t.frames,
				[&](uint32_t id, std::vector<uint8_t> *out) {
					*out = t.jpegs[id];
					return 0;
				},
				&why);
		coloured = 0;
		for (const scanprod_point &sp : t.points) {
			const double p[3] = {sp.x_mm / 1000.0, sp.y_mm / 1000.0, sp.z_mm / 1000.0};
			uint8_t rgb[3];
			coloured += scancolour_point(&c, p, rgb);
		}
		decodes = c.decodes;
		benchmark::DoNotOptimize(coloured);
	}
	const double n = static_cast<double>(t.points.size());
	state.counters["points"] = n;
	state.counters["coloured"] = static_cast<double>(coloured) / n;
	state.counters["decodes"] = static_cast<double>(decodes);
	state.counters["s_per_Mpt"] = benchmark::Counter(n / 1e6, benchmark::Counter::kIsIterationInvariantRate |
									   benchmark::Counter::kInvert);
}
BENCHMARK(BM_ColourTurn)->Unit(benchmark::kMillisecond)->Iterations(1);

// The whole finishing step as the recorder runs it: points.bin and the JPEG
// files from disk (in the page cache), scan.ply and preview.png written.
void BM_FinishTurn(benchmark::State &state)
{
	const benchturn &t = benchturn_whole();
	char tmpl[] = "/tmp/scanprod_bench.XXXXXX";
	if (!mkdtemp(tmpl)) {
		state.SkipWithError("no temporary directory");
		return;
	}
	const std::string dir = tmpl;
	benchturn_write_scan(t, dir);
	scanprod_result r{};
	for (auto _ : state) {
		std::string err;
		if (scanprod_finish(dir.c_str(), CAM, &r, &err) != 0) {
			state.SkipWithError(err.c_str());
			break;
		}
	}
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
	const double n = static_cast<double>(r.points);
	state.counters["points"] = n;
	state.counters["coloured"] = n > 0 ? static_cast<double>(r.coloured) / n : 0.0;
	state.counters["s_per_Mpt"] = benchmark::Counter(n / 1e6, benchmark::Counter::kIsIterationInvariantRate |
									   benchmark::Counter::kInvert);
}
BENCHMARK(BM_FinishTurn)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
