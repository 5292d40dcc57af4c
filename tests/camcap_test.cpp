// Camera capture: frame pacing and open failures. Streaming itself is exercised
// against the simulated device.
#include "camcap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// Intervals truncate to whole milliseconds: 30 fps gives 1000/30, which is 33. Zero, negative and
// NaN rates fall back to 1000 ms, and a rate so small that the interval overflows saturates at
// INT32_MAX.
TEST(CamcapInterval, FromFrameRate)
{
	struct {
		float fps;
		int32_t ms;
	} cases[] = {{30, 33}, {1.0f, 1000}, {0, 1000}, {-5, 1000}, {0.5f, 2000}, {10, 100},
		     {NAN, 1000}, {1e-9f, INT32_MAX}};
	for (const auto &c : cases)
		EXPECT_EQ(camcap_min_interval_ms(c.fps), c.ms) << c.fps;
}

TEST(CamcapInterval, FramesCloserThanTheIntervalAreNotDue)
{
	camcap c{};
	c.min_frame_interval_ms = 100;
	// With last_frame_us still zero the first frame is always due.
	EXPECT_TRUE(camcap_frame_due(&c, 5000000)) << "the first frame after open";
	c.last_frame_us = 5000000;
	EXPECT_FALSE(camcap_frame_due(&c, 5020000));
	EXPECT_FALSE(camcap_frame_due(&c, 5099999));
	// The frame is due once the elapsed time reaches the interval: 5100000 − 5000000 = 100000 µs,
	// exactly 100 ms.
	EXPECT_TRUE(camcap_frame_due(&c, 5100000));
	// The product is taken in 64 bits: a long interval does not wrap.
	c.min_frame_interval_ms = INT32_MAX;
	// INT32_MAX ms is about 2.1e12 µs, so a frame 3e9 µs later is still early.
	EXPECT_FALSE(camcap_frame_due(&c, 5000000 + INT64_C(3000000000)));
}

TEST(CamcapOpen, FailuresReportTheCallAndErrno)
{
	struct {
		const char *dev;
		int err;
		const char *prefix;
	} cases[] = {
		{"/nonexistent/video0", ENOENT, "open camera: "},
		{"/dev/null", ENOTTY, "ioctl VIDIOC_S_FMT: "},
	};
	for (const auto &c : cases) {
		int err = 0;
		testing::internal::CaptureStderr();
		EXPECT_EQ(camcap_open(c.dev, 1920, 1080, &err, 1.0f), nullptr);
		std::string text = testing::internal::GetCapturedStderr();
		EXPECT_EQ(err, c.err) << c.dev;
		EXPECT_EQ(text, std::string(c.prefix) + std::strerror(c.err) + "\n");
	}
	// Closing a null handle must be accepted.
	camcap_close(nullptr);
}

} // namespace
