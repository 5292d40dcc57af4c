// Colouring a scan from its camera frames: a whole turn of the simulated room
// at 5 deg/s (1440 lidar scans, about 1.5 million points) with one camera frame
// a second (72 frames of 1920 x 1080, the configuration's default size).
#include "camimg.h"
#include "lidarscan.h"
#include "scene.h"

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

constexpr double TURN_SPEED = 5.0; // deg/s
constexpr double SCAN_RATE = 20.0; // lidar scans/s
constexpr double FRAME_RATE = 1.0; // camera frames/s
constexpr int FRAME_W = 1920, FRAME_H = 1080;

struct turn {
	std::vector<scanprod_point> points;
	std::vector<std::vector<uint8_t>> jpegs;
	std::vector<scancolour_frame> frames;
};

// Built once: the room's points and pictures do not change between runs.
const turn &whole_turn()
{
	static const turn t = [] {
		turn r;
		scene sc;
		scene_default(&sc);
		lidar_mount lm;
		lidarscan_default_mount(&lm);
		const double per_scan = TURN_SPEED / SCAN_RATE;
		for (double head = -180.0; head < 180.0; head += per_scan) {
			for (int segm = 0; segm < LIDARSCAN_SEGMS; segm++) {
				lidar_point lp[LIDARSCAN_POINTS];
				lidarscan_segment(&sc, &lm, head, segm, lp);
				for (int i = 0; i < LIDARSCAN_POINTS; i++) {
					if (!lp[i].dist_mm)
						continue;
					double o[3], d[3];
					uint32_t idx = static_cast<uint32_t>(segm * LIDARSCAN_POINTS + i);
					lidarscan_ray(&lm, head, lidarscan_beam_arcsec(idx) / 3600.0, o, d);
					int32_t mm[3];
					for (int a = 0; a < 3; a++)
						mm[a] = static_cast<int32_t>((o[a] + d[a] * lp[i].dist_mm / 1000.0) * 1000.0);
					r.points.push_back(scanprod_point{mm[0], mm[1], mm[2], lp[i].attr,
									  static_cast<int32_t>(std::lround(head * 3600.0))});
				}
			}
		}
		std::vector<uint8_t> rgb(static_cast<size_t>(FRAME_W) * FRAME_H * 3);
		for (double head = -180.0; head < 180.0; head += TURN_SPEED / FRAME_RATE) {
			camimg_render(&sc, head, camimg_mount{}, FRAME_W, FRAME_H, rgb.data());
			std::vector<uint8_t> j;
			camimg_jpeg(rgb.data(), FRAME_W, FRAME_H, 85, &j);
			r.frames.push_back(scancolour_frame{static_cast<uint32_t>(r.jpegs.size()), head});
			r.jpegs.push_back(std::move(j));
		}
		return r;
	}();
	return t;
}

const scanprod_camera CAM{0, 0, 0, 0, 0, 70};

// The colouring step alone, frames from memory: every frame's header, each
// frame decoded about once, every point projected.
void BM_ColourTurn(benchmark::State &state)
{
	const turn &t = whole_turn();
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
	const turn &t = whole_turn();
	char tmpl[] = "/tmp/scanprod_bench.XXXXXX";
	if (!mkdtemp(tmpl)) {
		state.SkipWithError("no temporary directory");
		return;
	}
	const std::string dir = tmpl;
	std::filesystem::create_directory(dir + "/frames");
	{
		std::vector<uint8_t> bin(t.points.size() * SCANPROD_POINT_SIZE);
		for (size_t i = 0; i < t.points.size(); i++)
			scanprod_point_encode(t.points[i], &bin[i * SCANPROD_POINT_SIZE]);
		FILE *f = std::fopen((dir + "/points.bin").c_str(), "wb");
		std::fwrite(bin.data(), 1, bin.size(), f);
		std::fclose(f);
		FILE *idx = std::fopen((dir + "/frames/index.txt").c_str(), "w");
		for (size_t i = 0; i < t.frames.size(); i++) {
			char name[32];
			std::snprintf(name, sizeof name, "%06zu.jpg", i + 1);
			FILE *j = std::fopen((dir + "/frames/" + name).c_str(), "wb");
			std::fwrite(t.jpegs[i].data(), 1, t.jpegs[i].size(), j);
			std::fclose(j);
			std::fprintf(idx, "%s 2 %ld %zu\n", name, std::lround(t.frames[i].head_deg * 3600.0), i * 1000000);
		}
		std::fclose(idx);
	}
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
