// Scans as a product, end to end on the simulator: a whole turn recorded by
// ctrlweb, listed and downloaded through the API like a user would, its
// colours checked against the simulated room; a scan cut by a sensorhub
// restart, and a store too small for any scan.
#include "camimg.h"
#include "scene.h"
#include "teststation.h"
#include "testnet.h"
#include "testproc.h"

#include "base/clock.h"
#include "scanprod/plyio.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;
using json_ptr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

constexpr int SLOW = STATION_SLOW;
constexpr int BOOT_MS = 60000 * SLOW;
constexpr int SCAN_MS = 60000 * SLOW;
constexpr int API_PORT = 4000;

// A whole turn at the API's highest speed: 18 s.
const strings WHOLE_TURN = {"--zero-speed", "120", "--scan-speed", "20", "--scan-range", "-180,180",
			    "--camera-fps", "5"};

strings with(strings base, const strings &more)
{
	base.insert(base.end(), more.begin(), more.end());
	return base;
}

json_ptr get_json(const std::string &path)
{
	http_reply r = http_request(API_PORT, "GET", path, "", 10000);
	return json_ptr(r.status == 200 ? cJSON_Parse(r.body.c_str()) : nullptr, cJSON_Delete);
}

cJSON *scans_of(const json_ptr &list)
{
	return list ? cJSON_GetObjectItem(list.get(), "scans") : nullptr;
}

bool recording(const json_ptr &list)
{
	return list && cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetObjectItem(list.get(), "recorder"), "recording"));
}

double number(const cJSON *o, const char *key)
{
	const cJSON *v = cJSON_GetObjectItem(o, key);
	return cJSON_IsNumber(v) ? v->valuedouble : NAN;
}

// Waits until the list holds `n` scans and nothing is being recorded or
// finished; returns the list.
json_ptr wait_scans(int n, int timeout_ms)
{
	json_ptr list(nullptr, cJSON_Delete);
	wait_until(
		[&] {
			list = get_json("/api/scans");
			if (!list || recording(list))
				return false;
			const cJSON *st = cJSON_GetObjectItem(list.get(), "recorder");
			const cJSON *busy = cJSON_GetObjectItem(st, "scan");
			return cJSON_GetArraySize(scans_of(list)) == n && cJSON_IsString(busy) && !*busy->valuestring;
		},
		timeout_ms);
	return list;
}

int surface_of_attr(uint32_t attr)
{
	for (int s = 0; s < SCENE_SURFACES; s++)
		if (scene_reflectivity(s) == attr)
			return s;
	return SCENE_NONE;
}

class Scans : public ::testing::Test {
protected:
	void TearDown() override
	{
		if (HasFailure())
			std::fprintf(stderr, "%s", st.logs().c_str());
	}
	void boot(const strings &sim_args)
	{
		std::string why;
		ASSERT_TRUE(st.start_all(sim_args, &why)) << why;
		ASSERT_TRUE(st.wait_state("READY", BOOT_MS)) << "state " << st.status().state;
	}
	// Runs one scan from READY back to READY; the monotonic time it left SCAN.
	int64_t scan()
	{
		state_watch watch(&st, 20);
		size_t mark = watch.size();
		EXPECT_EQ(st.command("SCAN_START"), 0);
		EXPECT_TRUE(watch.wait_seen("SCAN", mark, 10000 * SLOW)) << watch.history();
		EXPECT_TRUE(watch.wait_seen("BUSY", mark, SCAN_MS)) << watch.history();
		int64_t left = qor_mono_us();
		for (const auto &c : watch.changes())
			if (c.state == "BUSY")
				left = c.prev_us;
		EXPECT_TRUE(watch.wait_for("READY", 15000 * SLOW)) << watch.history();
		return left;
	}
	void stop() { EXPECT_EQ(st.stop_all(15000 * SLOW), ""); }

	station_run st;
};

struct mount_case {
	const char *name;
	const char *mount; // --camera-mount, or null for the default
};

void PrintTo(const mount_case &m, std::ostream *os)
{
	*os << m.name;
}

class ScansColour : public Scans, public ::testing::WithParamInterface<mount_case> {};

TEST_P(ScansColour, WholeTurnIsStoredListedDownloadedAndColouredLikeTheRoom)
{
	const mount_case &mc = GetParam();
	camimg_mount m;
	strings args = WHOLE_TURN;
	if (mc.mount) {
		args = with(args, {"--camera-mount", mc.mount});
		ASSERT_EQ(std::sscanf(mc.mount, "%lf,%lf,%lf,%lf,%lf,%lf", &m.yaw_deg, &m.pitch_deg, &m.x_m, &m.y_m,
				      &m.z_m, &m.hfov_deg),
			  6);
	}
	boot(args);
	if (HasFatalFailure())
		return;
	int64_t left = scan();
	json_ptr list = wait_scans(1, 30000 * SLOW);
	int64_t listed = qor_mono_us();
	ASSERT_EQ(cJSON_GetArraySize(scans_of(list)), 1) << st.logs();
	std::printf("scan listed %.2f s after the state left SCAN\n", static_cast<double>(listed - left) / 1e6);
	const cJSON *meta = cJSON_GetArrayItem(scans_of(list), 0);
	std::string id = cJSON_GetObjectItem(meta, "id")->valuestring;
	EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(meta, "incomplete")));
	EXPECT_GT(number(meta, "frames"), 50) << "5 frames a second for 18 s";
	EXPECT_EQ(number(meta, "scan_start_angle"), -180.0);

	http_reply ply = http_request(API_PORT, "GET", "/api/scans/" + id + "/scan.ply", "", 30000);
	ASSERT_EQ(ply.status, 200);
	test_dir dl;
	ASSERT_TRUE(write_file(dl.file("scan.ply"), ply.body));
	FILE *f = fopen(dl.file("scan.ply").c_str(), "rbe");
	ASSERT_NE(f, nullptr);
	std::vector<plyio_vertex> v;
	std::string why;
	ASSERT_EQ(plyio_read(f, 10000000, &v, &why), 0) << why;
	fclose(f);
	ASSERT_EQ(static_cast<double>(v.size()), number(meta, "points"));
	ASSERT_GT(v.size(), 100000u);

	size_t coloured = 0, right = 0;
	for (const auto &p : v) {
		if (!p.coloured)
			continue;
		coloured++;
		double dist = std::sqrt(p.x * p.x + p.y * p.y + (p.z - m.z_m) * (p.z - m.z_m));
		double lo[3], hi[3];
		camimg_shade_bounds(surface_of_attr(p.attr), dist, lo, hi);
		// JPEG's loss, mostly where two colours meet.
		const double tol = 16.0;
		const uint8_t rgb[3] = {p.red, p.green, p.blue};
		bool ok = true;
		for (int a = 0; a < 3; a++)
			ok = ok && rgb[a] >= lo[a] - tol && rgb[a] <= hi[a] + tol;
		right += ok;
	}
	EXPECT_EQ(static_cast<double>(coloured), number(meta, "coloured"));
	// The camera sees the walls around the whole turn but neither the floor
	// under the head nor the ceiling above it.
	EXPECT_GT(coloured, v.size() / 3);
	double share = static_cast<double>(right) / static_cast<double>(coloured);
	EXPECT_GE(share, 0.95) << right << " of " << coloured << " coloured points right";
	std::printf("%s: %zu points, %zu coloured, %.2f%% of them right\n", mc.name, v.size(), coloured,
		    share * 100.0);

	http_reply png = http_request(API_PORT, "GET", "/api/scans/" + id + "/preview.png", "", 10000);
	EXPECT_EQ(png.status, 200);
	EXPECT_EQ(png.body.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
	stop();
}

INSTANTIATE_TEST_SUITE_P(Mounts, ScansColour,
			 ::testing::Values(mount_case{"default", nullptr},
					   mount_case{"turned", "90,15,0.03,0.06,0.10,60"}),
			 [](const ::testing::TestParamInfo<mount_case> &i) { return std::string(i.param.name); });

// sensorhub goes away in the middle of a scan: the scan is kept, marked
// incomplete, and the next scan after the recovery is whole again.
TEST_F(Scans, SensorhubRestartDuringAScanMarksItIncomplete)
{
	boot(WHOLE_TURN);
	if (HasFatalFailure())
		return;
	ASSERT_EQ(st.command("SCAN_START"), 0);
	ASSERT_TRUE(st.wait_state("SCAN", 10000 * SLOW));
	test_sleep_ms(3000);
	ASSERT_TRUE(st.hub.signal(SIGKILL));
	st.hub.wait_exit(5000);
	std::string why;
	ASSERT_TRUE(st.start_hub(&why, "sensorhub-restarted")) << why;
	json_ptr list = wait_scans(1, 30000 * SLOW);
	ASSERT_EQ(cJSON_GetArraySize(scans_of(list)), 1) << st.logs();
	const cJSON *meta = cJSON_GetArrayItem(scans_of(list), 0);
	EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(meta, "incomplete")));
	EXPECT_GT(number(meta, "points"), 0);
	EXPECT_NE(std::string(cJSON_GetObjectItem(meta, "incomplete_reason")->valuestring).find("point stream"),
		  std::string::npos);
	EXPECT_TRUE(st.web.wait_for("marked incomplete", 1000, true));
	stop();
}

// The temporary directories in the store (scans being written or left by a crash).
int temporaries(const std::string &store)
{
	int n = 0;
	if (DIR *d = opendir(store.c_str())) {
		while (dirent *e = readdir(d))
			n += std::string(e->d_name).rfind(".tmp-", 0) == 0;
		closedir(d);
	}
	return n;
}

// ctrlweb killed in the middle of a scan: the half-written scan is never
// listed, and the next start removes it.
TEST_F(Scans, KilledDuringAScanLeavesNoVisibleHalfScan)
{
	boot(WHOLE_TURN);
	if (HasFatalFailure())
		return;
	const std::string store = st.sim_dir() + "/scans";
	ASSERT_EQ(st.command("SCAN_START"), 0);
	ASSERT_TRUE(st.wait_state("SCAN", 10000 * SLOW));
	test_sleep_ms(2000);
	EXPECT_EQ(temporaries(store), 1) << "the scan is being written";
	ASSERT_TRUE(st.web.signal(SIGKILL));
	st.web.wait_exit(5000);

	std::string why;
	ASSERT_TRUE(st.start_web(&why)) << why;
	EXPECT_TRUE(st.web.wait_for("removed 1 unfinished scan", 1000));
	EXPECT_EQ(temporaries(store), 0);
	json_ptr list = get_json("/api/scans");
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(cJSON_GetArraySize(scans_of(list)), 0);
	stop();
}

// A store smaller than one scan: the scan runs as usual, nothing is stored,
// and the list says why.
TEST_F(Scans, FullStoreRefusesTheRecordingAndTheScanStillRuns)
{
	std::string why;
	ASSERT_TRUE(st.start_sim(with(WHOLE_TURN, {"--scan-range", "-30,30"}), &why)) << why;
	std::string cfg_path = st.sim_dir() + "/config.json";
	json_ptr cfg(cJSON_Parse(read_file(cfg_path).c_str()), cJSON_Delete);
	ASSERT_NE(cfg, nullptr);
	cJSON_AddNumberToObject(cJSON_GetObjectItem(cfg.get(), "store"), "size_mb", 1);
	char *text = cJSON_Print(cfg.get());
	ASSERT_TRUE(write_file(cfg_path, text));
	cJSON_free(text);
	ASSERT_TRUE(st.start_hub(&why)) << why;
	ASSERT_TRUE(st.start_web(&why)) << why;
	ASSERT_TRUE(st.wait_state("READY", BOOT_MS));

	scan();
	json_ptr list = wait_scans(0, 5000 * SLOW);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(cJSON_GetArraySize(scans_of(list)), 0);
	std::string msg = cJSON_GetObjectItem(cJSON_GetObjectItem(list.get(), "recorder"), "msg")->valuestring;
	EXPECT_NE(msg.find("not recorded: store full"), std::string::npos) << msg;
	EXPECT_EQ(st.status().state, "READY");
	stop();
}

} // namespace
