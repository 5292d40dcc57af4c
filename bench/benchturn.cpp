// The simulated room's whole turn for the scan benchmarks.
#include "benchturn.h"

#include "camimg.h"
#include "lidarscan.h"
#include "scene.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

const benchturn &benchturn_whole()
{
	// Built by the lambda on the first call only; every later call returns the same object, so all
	// benchmarks share one turn.
	static const benchturn t = [] {
		benchturn r;
		scene sc;
		scene_default(&sc);
		lidar_mount lm;
		lidarscan_default_mount(&lm);
		// 5 deg/s over 20 scans/s gives 0.25 degrees of head per scan, so the loop runs 360 / 0.25
		// = 1440 scans.
		const double per_scan = BENCHTURN_TURN_SPEED / BENCHTURN_SCAN_RATE;
		for (double head = -180.0; head < 180.0; head += per_scan) {
			for (int segm = 0; segm < LIDARSCAN_SEGMS; segm++) {
				lidar_point lp[LIDARSCAN_POINTS];
				lidarscan_segment(&sc, &lm, head, segm, lp);
				for (int i = 0; i < LIDARSCAN_POINTS; i++) {
					// A distance of 0 is a point with no return and yields no point.
					if (!lp[i].dist_mm)
						continue;
					double at[3];
					lidarscan_point_at(&lm, head, segm, i, lp[i].dist_mm, at);
					int32_t mm[3];
					for (int a = 0; a < 3; a++)
						mm[a] = static_cast<int32_t>(at[a] * 1000.0);
					// The head angle is kept in arcseconds: 30.25 degrees becomes 108900.
					r.points.push_back(scanprod_point{mm[0], mm[1], mm[2], lp[i].attr,
									  static_cast<int32_t>(std::lround(head * 3600.0))});
				}
			}
		}
		std::vector<uint8_t> rgb(static_cast<size_t>(BENCHTURN_FRAME_W) * BENCHTURN_FRAME_H * 3);
		// One frame per 5 degrees of head gives 72 frames.
		for (double head = -180.0; head < 180.0; head += BENCHTURN_TURN_SPEED / BENCHTURN_FRAME_RATE) {
			camimg_render(&sc, head, camimg_mount{}, BENCHTURN_FRAME_W, BENCHTURN_FRAME_H, rgb.data());
			std::vector<uint8_t> j;
			camimg_jpeg(rgb.data(), BENCHTURN_FRAME_W, BENCHTURN_FRAME_H, 85, &j);
			// The index is taken before the push, so it names this frame's JPEG in jpegs.
			r.frames.push_back(scancolour_frame{static_cast<uint32_t>(r.jpegs.size()), head});
			r.jpegs.push_back(std::move(j));
		}
		return r;
	}();
	return t;
}

void benchturn_write_scan(const benchturn &t, const std::string &dir)
{
	std::filesystem::create_directory(dir + "/frames");
	std::vector<uint8_t> bin(t.points.size() * SCANPROD_POINT_SIZE);
	for (size_t i = 0; i < t.points.size(); i++)
		scanprod_point_encode(t.points[i], &bin[i * SCANPROD_POINT_SIZE]);
	FILE *f = std::fopen((dir + "/points.bin").c_str(), "wb");
	std::fwrite(bin.data(), 1, bin.size(), f);
	std::fclose(f);
	FILE *idx = std::fopen((dir + "/frames/index.txt").c_str(), "w");
	for (size_t i = 0; i < t.frames.size(); i++) {
		char name[32];
		// Frames are numbered from 000001, following the order of t.frames.
		std::snprintf(name, sizeof name, "%06zu.jpg", i + 1);
		FILE *j = std::fopen((dir + "/frames/" + name).c_str(), "wb");
		std::fwrite(t.jpegs[i].data(), 1, t.jpegs[i].size(), j);
		std::fclose(j);
		// Each line holds the name, 2, the head angle in arcseconds and a value that grows by
		// 1000000 per frame.
		std::fprintf(idx, "%s 2 %ld %zu\n", name, std::lround(t.frames[i].head_deg * 3600.0), i * 1000000);
	}
	std::fclose(idx);
}
