// The scan recorder against a fake sensorhub on ephemeral loopback ports: the
// files of a scan, incompleteness, the store's bounds, and that a scan is
// visible only once finished.
#include "ctrl_fakes.h"
#include "recorder.h"
#include "scanstore.h"
#include "testnet.h"
#include "testpkt.h"
#include "testproc.h"

#include "base/byteio.h"
#include "base/clock.h"
#include "scanprod/plyio.h"
#include "stream/pkt_build.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

namespace {

// Polls every 5 ms for ms/5 rounds (1000 with the default), then checks once more so a condition
// that turns true during the last sleep still counts.
bool wait_until(const std::function<bool()> &cond, int ms = 5000)
{
	for (int i = 0; i < ms / 5; i++) {
		if (cond())
			return true;
		qor_sleep_us(5000);
	}
	return cond();
}

// One stream port of the fake sensorhub: accepts its client and sends packets.
struct fake_stream {
	// lfd is the listener on an ephemeral loopback port, cfd the accepted recorder connection, -1
	// when there is none.
	int lfd = -1, cfd = -1, port = 0;
	fake_stream() { lfd = tcp_bind_loopback(true, &port); }
	~fake_stream()
	{
		drop();
		if (lfd >= 0)
			close(lfd);
	}
	// Waits for the recorder to connect.
	bool accept_client()
	{
		// The accepted socket is non-blocking; once cfd is set, later polls return immediately.
		return wait_until([&] {
			if (cfd < 0)
				cfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
			return cfd >= 0;
		});
	}
	// Closing the client makes the recorder see a lost stream; resetting cfd lets accept_client
	// take its reconnection.
	void drop()
	{
		if (cfd >= 0)
			close(cfd);
		cfd = -1;
	}
	void send_bytes(const uint8_t *p, size_t n)
	{
		// Partial sends advance the pointer; EAGAIN on the non-blocking socket means the buffer is
		// full, so the loop waits 1 ms and retries, and any other error fails the test.
		while (n > 0) {
			ssize_t w = ::send(cfd, p, n, MSG_NOSIGNAL);
			if (w < 0) {
				ASSERT_EQ(errno, EAGAIN);
				qor_sleep_us(1000);
				continue;
			}
			p += w;
			n -= static_cast<size_t>(w);
		}
	}
	void send_points(int32_t arcsec, const std::vector<pts_point> &pts)
	{
		pts_hdr h{};
		h.arcsec = arcsec;
		const std::vector<uint8_t> pkt = testpkt_pts(h, pts);
		ASSERT_FALSE(pkt.empty());
		send_bytes(pkt.data(), pkt.size());
	}
	void send_frame(uint16_t match, int32_t arcsec, const std::string &jpeg)
	{
		img_hdr h{};
		h.match_state = match;
		h.arcsec = arcsec;
		h.ts_us = 77;
		// One image packet goes out in three writes: packet header, image header, then the JPEG;
		// ts_us 77 reappears in frames/index.txt.
		uint8_t hdr[PKT_HDR_SIZE], img[IMG_HDR_SIZE];
		ASSERT_EQ(pkt_build_img(&h, reinterpret_cast<const uint8_t *>(jpeg.data()),
					static_cast<uint32_t>(jpeg.size()), hdr, img),
			  0);
		send_bytes(hdr, sizeof hdr);
		send_bytes(img, sizeof img);
		send_bytes(reinterpret_cast<const uint8_t *>(jpeg.data()), jpeg.size());
	}
};

// The finishing step's stand-in: writes a marker scan.ply and counts calls.
std::atomic<int> finished{0};
// Writes the marker scan.ply and reports the scan as coloured, so the meta.json checks can tell
// that this step ran; returning 0 means success.
int fake_finish(void *, const char *dir, const qor_config &, recorder_finish_out *out, std::string *)
{
	EXPECT_TRUE(write_file(std::string(dir) + "/scan.ply", "ply\n"));
	out->coloured = 1;
	finished++;
	return 0;
}

cJSON *load_meta(const std::string &dir)
{
	// Null when meta.json is absent or does not parse; the caller frees the result with
	// cJSON_Delete.
	return cJSON_Parse(read_file(dir + "/meta.json").c_str());
}

class Recorder : public testing::Test {
protected:
	void SetUp() override
	{
		// The call counter is global, so each test starts it from zero.
		finished = 0;
		strcpy(sim.cfg.store.path, (dir.path() + "/scans").c_str());
		sim.cfg.store.size_mb = 64;
		sim.cfg.store.margin_mb = 0;
		// A 10 s scan: room for about 15 MiB is made at its start.
		sim.cfg.control.scan_start_angle = 0;
		sim.cfg.control.scan_stop_angle = 50;
		sim.cfg.control.scan_speed = 5;
	}
	// Tests that destroy the recorder themselves set rec to nullptr before teardown.
	void TearDown() override { recorder_destroy(rec); }

	// The recorder on the fake ports with the stand-in finishing step, or
	// with `finish` and the camera on `img_port` (-1: the fake one).
	void start(recorder_finish_fn finish = fake_finish, int img_port = -1)
	{
		recorder_opts o;
		o.pts_port = pts.port;
		o.img_port = img_port < 0 ? img.port : img_port;
		o.finish = finish;
		std::string err;
		rec = recorder_create(sim.cfg, o, &err);
		ASSERT_NE(rec, nullptr) << err;
		ASSERT_EQ(recorder_start(rec, &sim.ctx), 0);
		ASSERT_TRUE(pts.accept_client());
		// With a foreign camera port no camera client is expected on the fake listener.
		if (img_port < 0) {
			ASSERT_TRUE(img.accept_client());
		}
		qor_sleep_us(50000); // the links report connected
	}
	void enter_scan() { ctrlstate_transition(&sim.ctx, STATE_SCAN, sim.now, "scanning"); }
	// The message given here is what meta.json records as "end".
	void leave_scan() { ctrlstate_enter_busy(&sim.ctx, STATE_READY, 5, sim.now, "busy to get ready"); }
	std::vector<scanstore_entry> list()
	{
		std::vector<scanstore_entry> v;
		std::string err;
		EXPECT_EQ(scanstore_list(store(), &v, &err), 0) << err;
		return v;
	}
	std::string store() const { return dir.path() + "/scans"; }
	bool recording() { return recorder_get_status(rec).recording; }

	test_dir dir;
	ctrl_sim sim;
	fake_stream pts, img;
	recorder *rec = nullptr;
};

TEST_F(Recorder, ScanIsWrittenAsItArrivesAndListedOnlyWhenFinished)
{
	start();
	// Points sent before the scan starts must not appear in it; the pause lets the recorder handle
	// them before the state changes.
	pts.send_points(100, {{1, 2, 3, 4}}); // long before the scan: not recorded
	qor_sleep_us(100000);
	enter_scan();
	ASSERT_TRUE(wait_until([&] { return recording(); }));
	pts.send_points(3600, {{1000, -2000, 300, 7}, {0, 0, 0, 9}, {-5, 6, -7, 8}});
	// Frames are named in arrival order from 000001, and each index line holds name, match state,
	// arcsec and ts_us.
	img.send_frame(2, 3600, "JPEG-A");
	img.send_frame(1, 0, "JPEG-B");
	pts.send_points(-7200, {{11, 12, 13, 14}});
	qor_sleep_us(100000);
	EXPECT_TRUE(list().empty()) << "a scan being recorded is not in the list";
	leave_scan();
	ASSERT_TRUE(wait_until([&] { return list().size() == 1; }));
	EXPECT_EQ(finished.load(), 1);

	std::string sdir = store() + "/" + list()[0].id;
	EXPECT_EQ(read_file(sdir + "/scan.ply"), "ply\n");
	// After the finishing step only scan.ply remains.
	EXPECT_EQ(access((sdir + "/points.bin").c_str(), F_OK), -1) << "scan.ply replaces points.bin";
	EXPECT_EQ(read_file(sdir + "/frames/000001.jpg"), "JPEG-A");
	EXPECT_EQ(read_file(sdir + "/frames/000002.jpg"), "JPEG-B");
	// The expected "points" of 3 is one fewer than the four points sent, so the all-zero point is
	// not counted.
	EXPECT_EQ(read_file(sdir + "/frames/index.txt"), "000001.jpg 2 3600 77\n000002.jpg 1 0 77\n");
	cJSON *m = load_meta(sdir);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(cJSON_GetObjectItem(m, "points")->valueint, 3);
	EXPECT_EQ(cJSON_GetObjectItem(m, "segments")->valueint, 2);
	EXPECT_EQ(cJSON_GetObjectItem(m, "frames")->valueint, 2);
	EXPECT_EQ(cJSON_GetObjectItem(m, "coloured")->valueint, 1);
	EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(m, "incomplete")));
	EXPECT_STREQ(cJSON_GetObjectItem(m, "end")->valuestring, "busy to get ready");
	EXPECT_EQ(cJSON_GetObjectItem(m, "scan_stop_angle")->valuedouble, 50.0);
	EXPECT_NE(cJSON_GetObjectItem(m, "calibration"), nullptr);
	cJSON_Delete(m);
	EXPECT_EQ(recorder_get_status(rec).msg, "");
}

TEST_F(Recorder, PointsBinHoldsTheRecordsAsTheyArrived)
{
	// Without a finishing step points.bin stays: check its bytes.
	start(nullptr);
	enter_scan();
	ASSERT_TRUE(wait_until([&] { return recording(); }));
	pts.send_points(-36000, {{1000, -2000, 300, 0xfeedbeef}, {0, 0, 0, 9}});
	qor_sleep_us(100000);
	leave_scan();
	ASSERT_TRUE(wait_until([&] { return list().size() == 1; }));
	std::string bin = read_file(store() + "/" + list()[0].id + "/points.bin");
	// Exactly one 20-byte record is expected: x, y, z, attr, then the packet's arcsec; the
	// all-zero point {0,0,0,9} is not stored.
	ASSERT_EQ(bin.size(), 20u);
	const auto *b = reinterpret_cast<const uint8_t *>(bin.data());
	EXPECT_EQ(le_geti32(b), 1000);
	EXPECT_EQ(le_geti32(b + 4), -2000);
	EXPECT_EQ(le_geti32(b + 8), 300);
	EXPECT_EQ(le_get32(b + 12), 0xfeedbeefu);
	EXPECT_EQ(le_geti32(b + 16), -36000);
}

TEST_F(Recorder, LostPointStreamMarksIncompleteLostCameraDoesNot)
{
	start();
	enter_scan();
	ASSERT_TRUE(wait_until([&] { return recording(); }));
	pts.send_points(0, {{1, 1, 1, 1}});
	// Dropping and regaining the camera is counted in camera_stream_losses but leaves the scan
	// complete.
	img.drop();
	ASSERT_TRUE(img.accept_client()) << "the camera link comes back";
	qor_sleep_us(50000);
	leave_scan();
	ASSERT_TRUE(wait_until([&] { return list().size() == 1; }));
	cJSON *m = load_meta(store() + "/" + list()[0].id);
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(m, "incomplete")));
	EXPECT_EQ(cJSON_GetObjectItem(m, "camera_stream_losses")->valueint, 1);
	cJSON_Delete(m);

	// The same with the point stream: the next scan is marked, never merged.
	qor_sleep_us(1100000); // the next id is a new second
	enter_scan();
	ASSERT_TRUE(wait_until([&] { return recording(); }));
	pts.send_points(0, {{1, 1, 1, 1}});
	qor_sleep_us(50000);
	// Losing the point stream mid-scan marks the scan incomplete; the points from before and after
	// the reconnection stay in this one scan.
	pts.drop();
	ASSERT_TRUE(pts.accept_client());
	pts.send_points(0, {{2, 2, 2, 2}});
	qor_sleep_us(100000);
	leave_scan();
	ASSERT_TRUE(wait_until([&] { return list().size() == 2; }));
	// list()[0] is expected to be the newer scan, the one with two points.
	m = load_meta(store() + "/" + list()[0].id);
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(m, "incomplete")));
	EXPECT_STREQ(cJSON_GetObjectItem(m, "incomplete_reason")->valuestring, "point stream lost during the scan");
	EXPECT_EQ(cJSON_GetObjectItem(m, "points")->valueint, 2);
	cJSON_Delete(m);
	EXPECT_TRUE(wait_until([&] { return recorder_get_status(rec).msg.find("is incomplete") != std::string::npos; }));
}

TEST_F(Recorder, FullStoreRefusesTheRecordingAndDropsOldestScansFirst)
{
	// Two old scans of 6 MiB in a store of 20 MiB: a 10 s scan (about
	// 16 MiB) needs both gone.
	std::string err;
	ASSERT_GE(scanstore_prepare(store(), &err), 0);
	for (const char *id : {"20200101-000000", "20200102-000000"}) {
		// The seeded ids are dated earlier than any new scan, so they are the oldest; each holds 6
		// MiB.
		ASSERT_EQ(mkdir((store() + "/" + id).c_str(), 0755), 0);
		ASSERT_TRUE(write_file(store() + "/" + id + "/scan.ply", std::string(6 << 20, 'x')));
	}
	sim.cfg.store.size_mb = 20;
	start();
	enter_scan();
	ASSERT_TRUE(wait_until([&] { return recording(); }));
	// Removing one old scan would leave 6 + about 15 MiB, more than the 20 MiB store, so both must
	// be gone.
	EXPECT_TRUE(list().empty()) << "the oldest scans made room";
	leave_scan();
	ASSERT_TRUE(wait_until([&] { return list().size() == 1; }));

	// A store smaller than one scan: the scan runs, the recording is refused
	// and says why; the next scan with room is recorded again.
	recorder_destroy(rec);
	rec = nullptr;
	// Old clients are closed so the new recorder's connections can be accepted.
	pts.drop();
	img.drop();
	sim.cfg.store.size_mb = 1;
	start();
	enter_scan();
	ASSERT_TRUE(wait_until([&] { return !recorder_get_status(rec).msg.empty(); }));
	recorder_status st = recorder_get_status(rec);
	EXPECT_FALSE(st.recording);
	EXPECT_NE(st.msg.find("not recorded: store full"), std::string::npos) << st.msg;
	pts.send_points(0, {{1, 1, 1, 1}});
	leave_scan();
	qor_sleep_us(200000);
	// The refused scan is neither listed nor handed to the finishing step.
	EXPECT_EQ(list().size(), 1u);
	EXPECT_EQ(finished.load(), 1);
	struct stat sb;
	EXPECT_EQ(stat(store().c_str(), &sb), 0);
}

// The camera gone (its stream port refuses connections): the scan is whole,
// its points uncoloured, through the real finishing step.
TEST_F(Recorder, ScanWithoutCameraIsCompleteAndUncoloured)
{
	int refused_port = 0;
	int refuse = tcp_bind_loopback(false, &refused_port);
	ASSERT_GE(refuse, 0);
	// Uses the real finishing step, so scan.ply and preview.png are produced by the product code.
	start(recorder_finish_products, refused_port);
	enter_scan();
	ASSERT_TRUE(wait_until([&] { return recording(); }));
	pts.send_points(3600, {{1000, 0, 0, 1}, {0, 1000, 0, 2}});
	qor_sleep_us(100000);
	leave_scan();
	ASSERT_TRUE(wait_until([&] { return list().size() == 1; }));
	close(refuse);
	std::string sdir = store() + "/" + list()[0].id;
	FILE *f = fopen((sdir + "/scan.ply").c_str(), "rbe");
	ASSERT_NE(f, nullptr);
	std::vector<plyio_vertex> v;
	std::string err;
	ASSERT_EQ(plyio_read(f, 100, &v, &err), 0) << err;
	fclose(f);
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[0].coloured + v[1].coloured, 0);
	// A point 1000 mm along x reads back as 1.0.
	EXPECT_FLOAT_EQ(v[0].x, 1.0f);
	EXPECT_EQ(v[1].attr, 2u);
	EXPECT_EQ(access((sdir + "/preview.png").c_str(), F_OK), 0);
	cJSON *m = load_meta(sdir);
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(m, "incomplete")));
	EXPECT_EQ(cJSON_GetObjectItem(m, "coloured")->valueint, 0);
	EXPECT_EQ(cJSON_GetObjectItem(m, "frames")->valueint, 0);
	cJSON_Delete(m);
}

TEST_F(Recorder, StopDuringAScanFinishesItAsIncomplete)
{
	start();
	enter_scan();
	ASSERT_TRUE(wait_until([&] { return recording(); }));
	pts.send_points(0, {{1, 1, 1, 1}});
	qor_sleep_us(50000);
	recorder_destroy(rec);
	rec = nullptr;
	// The list is read right after destruction without waiting, so destroying the recorder must
	// finish the running scan before it returns.
	ASSERT_EQ(list().size(), 1u);
	cJSON *m = load_meta(store() + "/" + list()[0].id);
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(m, "incomplete")));
	cJSON_Delete(m);
}

} // namespace
