// Process-wide records: settings from the configuration, the calibration ring, the
// activity check and the stop of workers after a failed start.
#include "hubstate.h"

#include "config/qor_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <thread>

TEST(HubCfg, TextsAreCutTo31Characters)
{
	qor_config cfg{};
	std::strcpy(cfg.lidar.type, "X2");
	std::strcpy(cfg.lidar.ip, "127.0.0.1");
	cfg.lidar.port = 2112;
	// Fills 32 characters and terminates at index 32, and coll_cfg_from_config keeps only the
	// first 31.
	std::memset(cfg.camera.device, 'd', 32); // 32 characters, the most the loader keeps
	cfg.camera.device[32] = 0;
	std::strcpy(cfg.camera.type, "SIMCAM");
	cfg.camera.fps = 2.5;
	cfg.camera.width = 320;
	cfg.camera.height = 240;
	cfg.lidar.valid_zone[0] = 10;
	cfg.lidar.valid_zone[1] = 20;

	coll_cfg c;
	coll_cfg_defaults(&c);
	EXPECT_STREQ(c.enc_path, "/dev/tachio-encoder");
	EXPECT_STREQ(c.lidar_ip, "192.168.0.240");
	coll_cfg_from_config(&c, &cfg);
	EXPECT_EQ(std::string(c.cam_device), std::string(31, 'd'));
	EXPECT_STREQ(c.lidar_type, "X2");
	EXPECT_EQ(c.segms_per_scan, 22) << "every lidar type has 22 segments per scan";
	EXPECT_STREQ(c.lidar_ip, "127.0.0.1");
	EXPECT_EQ(c.lidar_port, 2112);
	// The frame rate arrives as the float 2.5, which is exact, so equality holds.
	EXPECT_EQ(c.cam_fps, 2.5f);
	EXPECT_EQ(c.valid_zone[1], 20.0);
}

TEST(HubRing, SlotsCycleAndEachChangeIsANewSlot)
{
	coll_var v{};
	v.p_offset_hori = 0.5;
	// coll_var_init writes slot 0 and points the current pointer there. Each publish then takes
	// the next of five slots, so the slot sequence is 1, 2, 3, 4, 0, 1.
	coll_var_init(v);
	const coll_var *first = _g_coll_var_ptr.load();
	EXPECT_EQ(first, &m_coll_var_arr[0]);
	int slots[6];
	for (int i = 0; i < 6; i++) {
		v.zero_steps = 100.0 * (i + 1);
		slots[i] = coll_var_publish(v);
		EXPECT_EQ(_g_coll_var_ptr.load(), &m_coll_var_arr[slots[i]]);
		EXPECT_EQ(coll_var_current().zero_steps, 100.0 * (i + 1));
	}
	EXPECT_EQ(std::vector<int>(slots, slots + 6), (std::vector<int>{1, 2, 3, 4, 0, 1}));
	// The record published four changes earlier is still intact for a late reader.
	EXPECT_EQ(m_coll_var_arr[2].zero_steps, 200.0);
	EXPECT_EQ(m_coll_var_arr[2].p_offset_hori, 0.5);
}

TEST(HubRing, ReadersGetWholeRecordsWhileTheRingIsLapped)
{
	// The writer goes round the ring far faster than the service ever does; every
	// record it writes has all fields equal, so a torn copy shows as unequal fields.
	auto record = [](double k) {
		coll_var v;
		v.zero_steps = v.p_offset_hori = v.p_offset_vert = k;
		for (double &d : v.p_rot)
			d = k;
		return v;
	};
	coll_var_init(record(0));
	std::atomic<bool> stop{false};
	std::atomic<long> torn{0}, reads{0};
	std::thread reader([&] {
		while (!stop) {
			coll_var v = coll_var_current();
			bool same = v.p_offset_hori == v.zero_steps && v.p_offset_vert == v.zero_steps;
			for (double d : v.p_rot)
				same = same && d == v.zero_steps;
			// A copy counts as torn when any field differs from zero_steps, since every written
			// record has all fields equal.
			torn += !same;
			reads++;
		}
	});
	for (int i = 1; i <= 200000; i++)
		coll_var_publish(record(i));
	stop = true;
	reader.join();
	EXPECT_EQ(torn, 0) << "of " << reads << " reads";
	EXPECT_EQ(coll_var_current().zero_steps, 200000.0);
}

TEST(HubTrunc, TruncatesSaturatesAndMapsNaNToZero)
{
	const double inf = std::numeric_limits<double>::infinity();
	struct {
		double in;
		int32_t want;
	} cases[] = {
		{-99.99999999999994, -99}, {99.9, 99}, {-0.5, 0}, {2147483647.9, INT32_MAX}, {2147483648.0, INT32_MAX},
		{1e300, INT32_MAX}, {inf, INT32_MAX}, {-2147483648.9, INT32_MIN}, {-1e300, INT32_MIN},
		{-inf, INT32_MIN}, {std::nan(""), 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(hub_trunc_i32(c.in), c.want) << c.in;
}

TEST(HubActivity, SecondsAndWrap)
{
	struct {
		uint32_t sec, enc, ldr, cam;
		hub_activity want;
	} cases[] = {
		{100, 98, 98, 97, {1, 1, 1}},
		{100, 97, 97, 96, {0, 0, 0}},
		{100, 0, 0, 0, {0, 0, 0}}, // never any data
		{1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, {1, 1, 1}},
	};
	for (const auto &c : cases) {
		hub_activity a = hub_check_activity(c.sec, c.enc, c.ldr, c.cam);
		EXPECT_EQ(a.enc, c.want.enc) << c.sec;
		EXPECT_EQ(a.ldr, c.want.ldr) << c.sec;
		EXPECT_EQ(a.cam, c.want.cam) << c.sec;
	}
}

namespace {

// Runs until its flag is cleared, so joining such a worker returns only after the abort has reset
// the flag.
void *loop_on(std::atomic<int> *flag)
{
	while (flag->load())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	return nullptr;
}
void *coll_worker(void *) { return loop_on(&coll_running); }
void *calc_worker(void *) { return loop_on(&calc_running); }
void *outp_worker(void *) { return loop_on(&outp_running); }

// Has pthread_create's signature but starts nothing and returns EAGAIN, which hub_thread_start
// passes back unchanged.
int failing_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
	return EAGAIN;
}

} // namespace

TEST(HubThreads, FailedStartStopsEveryThreadAlreadyRunning)
{
	// Collection, Calc and the first output thread run; the second output thread
	// cannot be started. Every started thread must be stopped and joined.
	hub_thread t[5] = {
		{"Coll main", coll_worker, nullptr, {}, 0}, {"Coll aux", coll_worker, nullptr, {}, 0},
		{"Calc", calc_worker, nullptr, {}, 0},      {"Output main", outp_worker, nullptr, {}, 0},
		{"Output aux", outp_worker, nullptr, {}, 0},
	};
	coll_running = 1;
	calc_running = 1;
	outp_running = 1;
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(hub_thread_start(&t[i]), 0);
	EXPECT_EQ(hub_thread_start(&t[4], failing_create), EAGAIN);
	EXPECT_EQ(t[4].started, 0);

	// The abort runs on another thread with a 5-second limit. Joining a worker before clearing its
	// flag would block forever and make the wait time out.
	auto done = std::async(std::launch::async, [&] { hub_threads_abort(t, 5); });
	ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready)
		<< "a started thread was joined while its flag was still set";
	for (const auto &th : t)
		EXPECT_EQ(th.started, 0);
	EXPECT_EQ(coll_running + calc_running + outp_running, 0);
}

TEST(HubThreads, WorkersDoNotTakeTheStopSignals)
{
	// Static, so the captureless lambda can still set it while converting to a plain thread
	// function.
	static std::atomic<int> blocked{-1};
	hub_thread t = {"probe", [](void *) -> void * {
		sigset_t cur;
		pthread_sigmask(SIG_SETMASK, nullptr, &cur);
		blocked = sigismember(&cur, SIGTERM) && sigismember(&cur, SIGINT);
		return nullptr;
	}, nullptr, {}, 0};
	ASSERT_EQ(hub_thread_start(&t), 0);
	hub_thread_join(&t);
	EXPECT_EQ(blocked, 1);
	sigset_t cur;
	pthread_sigmask(SIG_SETMASK, nullptr, &cur);
	// The worker saw SIGTERM and SIGINT blocked, yet after hub_thread_start returns the calling
	// thread has neither blocked.
	EXPECT_FALSE(sigismember(&cur, SIGTERM)) << "the caller's mask is restored";
}
