// Colour from the camera against the simulator's own room: points measured by
// the simulated lidar and frames rendered by the simulated camera, coloured by
// the station's pinhole model with the mounting the simulator writes into its
// configuration. No process runs: the scene code is called directly.
#include "camimg.h"
#include "lidarscan.h"
#include "rundir.h"
#include "scene.h"
#include "simopt.h"

#include "config/qor_config.h"
#include "scanprod/scancolour.h"

#include "testproc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int surface_of_attr(uint32_t attr)
{
	for (int s = 0; s < SCENE_SURFACES; s++)
		if (scene_reflectivity(s) == attr)
			return s;
	return SCENE_NONE;
}

// The mounting as the station reads it from the simulator's config.json.
scanprod_camera camera_from_sim_config(const simopt &o)
{
	test_dir dir;
	std::string path = dir.file("config.json");
	EXPECT_TRUE(write_file(path, rundir_config_json(o, 2111, "/dev/ttyS0")));
	setenv("QOR_CONFIG_FILE", path.c_str(), 1);
	qor_config cfg{};
	char err[QOR_CONFIG_ERR_SIZE] = "";
	EXPECT_EQ(qor_config_load(&cfg, err, sizeof err), 0) << err;
	unsetenv("QOR_CONFIG_FILE");
	return scanprod_camera_from_config(cfg);
}

struct colour_tally {
	size_t points = 0;
	size_t coloured = 0;
	size_t right = 0;
};

// A whole turn: lidar segments every degree, camera frames every `frame_step`
// degrees, as a scan at 10 deg/s with the camera at 1 frame/s gives.
colour_tally scan_and_colour(const camimg_mount &m, const scanprod_camera &cam, double frame_step)
{
	scene sc;
	scene_default(&sc);
	lidar_mount lm;
	lidarscan_default_mount(&lm);
	const int w = 320, h = 240;

	std::vector<std::vector<uint8_t>> jpegs;
	std::vector<scancolour_frame> frames;
	std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
	for (double head = -180.0; head < 180.0; head += frame_step) {
		camimg_render(&sc, head, m, w, h, rgb.data());
		std::vector<uint8_t> j;
		EXPECT_EQ(camimg_jpeg(rgb.data(), w, h, 85, &j), 0);
		frames.push_back(scancolour_frame{static_cast<uint32_t>(jpegs.size()), head});
		jpegs.push_back(std::move(j));
	}
	scancolour_ctx c;
	std::string why;
	EXPECT_EQ(scancolour_init(&c, cam, frames,
				  [&](uint32_t id, std::vector<uint8_t> *out) {
					  *out = jpegs[id];
					  return 0;
				  },
				  &why),
		  0)
		<< why;

	colour_tally t;
	for (double head = -180.0; head < 180.0; head += 1.0) {
		for (int segm = 0; segm < LIDARSCAN_SEGMS; segm++) {
			lidar_point lp[LIDARSCAN_POINTS];
			lidarscan_segment(&sc, &lm, head, segm, lp);
			for (int i = 0; i < LIDARSCAN_POINTS; i++) {
				if (lp[i].dist_mm == 0)
					continue;
				// Millimetres, truncated, as the points stream carries them.
				double p[3];
				lidarscan_point_at(&lm, head, segm, i, lp[i].dist_mm, p);
				for (int a = 0; a < 3; a++)
					p[a] = std::trunc(p[a] * 1000.0) / 1000.0;
				t.points++;
				uint8_t got[3];
				if (!scancolour_point(&c, p, got))
					continue;
				t.coloured++;
				// The lens is a few centimetres off the axis at most; the
				// fall-off with distance hardly notices.
				double dist = std::sqrt(p[0] * p[0] + p[1] * p[1] + (p[2] - m.z_m) * (p[2] - m.z_m));
				double lo[3], hi[3];
				camimg_shade_bounds(surface_of_attr(lp[i].attr), dist, lo, hi);
				// JPEG's loss, mostly where two colours meet.
				const double tol = 16.0;
				bool ok = true;
				for (int a = 0; a < 3; a++)
					ok = ok && got[a] >= lo[a] - tol && got[a] <= hi[a] + tol;
				t.right += ok;
			}
		}
	}
	EXPECT_EQ(c.frames_bad, 0u);
	return t;
}

TEST(ScancolourSim, ConfigDefaultsAreTheSimulatorsCamera)
{
	simopt o;
	scanprod_camera cam = camera_from_sim_config(o);
	camimg_mount m;
	EXPECT_EQ(cam.yaw_deg, m.yaw_deg);
	EXPECT_EQ(cam.pitch_deg, m.pitch_deg);
	EXPECT_EQ(cam.x_m, m.x_m);
	EXPECT_EQ(cam.y_m, m.y_m);
	EXPECT_EQ(cam.z_m, m.z_m);
	EXPECT_EQ(cam.hfov_deg, m.hfov_deg);
	// A file that never heard of the mounting keys gets the same camera.
	qor_config defaults{};
	defaults.camera.hfov = 70.0;
	scanprod_camera d = scanprod_camera_from_config(defaults);
	EXPECT_EQ(d.hfov_deg, cam.hfov_deg);
}

// At least 95% of the points a frame sees get the colour of the surface that
// their attr names, within the simulator's shading, for the default mounting
// and for a camera turned, tilted and set off the axis.
TEST(ScancolourSim, PointsGetTheColourOfTheirSurface)
{
	struct tcase {
		const char *name;
		const char *mount; // --camera-mount, or null for the default
		double frame_step;
	} cases[] = {
		{"default mounting", nullptr, 10.0},
		{"turned, tilted, off the axis", "90,15,0.03,0.06,0.10,60", 10.0},
	};
	for (const tcase &tc : cases) {
		SCOPED_TRACE(tc.name);
		simopt o;
		std::string err;
		std::vector<std::string> args = {"stationsim"};
		if (tc.mount) {
			args.push_back("--camera-mount");
			args.push_back(tc.mount);
		}
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		ASSERT_EQ(simopt_parse(static_cast<int>(argv.size()), argv.data(), &o, &err), 0) << err;
		scanprod_camera cam = camera_from_sim_config(o);
		if (tc.mount) {
			EXPECT_EQ(cam.yaw_deg, 90.0);
		}

		colour_tally t = scan_and_colour(o.cam_mount, cam, tc.frame_step);
		ASSERT_GT(t.points, 100000u);
		// The camera's picture is narrower than the lidar's fan: the floor
		// under the head and the ceiling above it stay uncoloured.
		EXPECT_GT(t.coloured, t.points / 3);
		double share = static_cast<double>(t.right) / static_cast<double>(t.coloured);
		EXPECT_GE(share, 0.95) << t.right << " of " << t.coloured << " coloured points right, " << t.points
				       << " points";
		std::printf("%s: %zu points, %zu coloured, %.2f%% of them right\n", tc.name, t.points, t.coloured,
			    share * 100.0);
	}
}

} // namespace
