// Encoder device records, the start-up configuration read, and the event rule.
#include "encoder.h"

#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Stores the low n bytes of v at b[at], least significant byte first, so v=4096 with n=2 gives
// 0x00 then 0x10. It indexes rather than appends, so b must already hold at+n bytes.
void put_le(bytes &b, size_t at, uint64_t v, size_t n)
{
	for (size_t i = 0; i < n; i++)
		b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Text written to a FILE by `fn`.
template <typename F> std::string capture(F fn)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	fn(f);
	// buf and len are only final once the stream is closed, so the string is built after fclose
	// and the memory is then freed here.
	std::fclose(f);
	std::string s(buf, len);
	std::free(buf);
	return s;
}

// Builds a raw config with a fixed layout: steps per revolution (4 bytes) at 0, then 2-byte fields
// at 4, 6, 8 and 10 holding 4096, 12, 50 and the storage count. After them come 4-byte fields at
// 12 and 16 holding the last stored value and its monotime. The printed text in the tests ties
// each offset to its name.
bytes config_bytes(uint32_t spr, uint16_t storages)
{
	bytes raw(ENCODER_CONFIG_SIZE);
	put_le(raw, 0, spr, 4);
	put_le(raw, 4, 4096, 2);
	put_le(raw, 6, 12, 2);
	put_le(raw, 8, 50, 2);
	put_le(raw, 10, storages, 2);
	// 3000000000 is above INT32_MAX, so the decode must read this field as unsigned to return it
	// unchanged.
	put_le(raw, 12, 3000000000u, 4);
	put_le(raw, 16, 777, 4);
	return raw;
}

// The two "last storages" lines are printed only when the storage count is nonzero. The decode
// fills last_storages_value either way, as checked for both cases.
TEST(EncoderConfig, DecodedAndPrinted)
{
	const std::string head = "encoder config:\n"
				 "    steps_per_revolution=51200\n"
				 "    pulses_per_revolution=4096\n"
				 "    steps_per_period=12\n"
				 "    report_interval_ms=50\n";
	struct {
		const char *name;
		uint16_t storages;
		std::string text;
	} cases[] = {
		{"nothing stored", 0, head + "    storages_count=0\n"},
		{"a stored position", 2,
		 head + "    storages_count=2\n"
			"    last storages value=3000000000\n"
			"    last storages monotime=777\n"},
	};
	for (const auto &c : cases) {
		encoder_config cfg{};
		encoder_config_decode(config_bytes(51200, c.storages).data(), &cfg);
		EXPECT_EQ(cfg.last_storages_value, 3000000000u);
		std::string err;
		int rc = 0;
		// Nested captures: o collects the normal output and e the error output of the same
		// encoder_check_config call, whose return code is kept in rc.
		std::string out = capture([&](FILE *o) {
			err = capture([&](FILE *e) { rc = encoder_check_config(&cfg, o, e); });
		});
		EXPECT_EQ(rc, 0) << c.name;
		EXPECT_EQ(out, c.text) << c.name;
		EXPECT_EQ(err, "") << c.name;
	}
}

TEST(EncoderConfig, UnusableGeometryFailsLikeAFailedRead)
{
	// Each value is rejected: zero, one past ENCODER_SPR_MAX, and a value with only the top bit
	// set.
	for (uint32_t spr : {0u, ENCODER_SPR_MAX + 1, 0x80000000u}) {
		encoder_config cfg{};
		encoder_config_decode(config_bytes(spr, 0).data(), &cfg);
		std::string err;
		int rc = 0;
		std::string out = capture([&](FILE *o) {
			err = capture([&](FILE *e) { rc = encoder_check_config(&cfg, o, e); });
		});
		// A bad geometry still prints the config first, then returns -EINVAL with the same two
		// error lines an ioctl failing with EINVAL would give.
		EXPECT_EQ(rc, -EINVAL) << spr;
		EXPECT_EQ(out.rfind("encoder config:\n", 0), 0u) << spr;
		EXPECT_EQ(err, std::string("ioctl ENCODER_IOC_GET_CONFIG: ") + std::strerror(EINVAL) +
				       "\ncannot fetch encoder config\n")
		    << spr;
	}
}

// A missing path fails at open with ENOENT, and /dev/null opens but refuses the ioctl with ENOTTY.
// encoder_fetch_config returns -1 here, not a negative errno, and writes to the process's real
// stderr, hence CaptureStderr.
TEST(EncoderConfig, FetchFailuresNameTheCall)
{
	struct {
		const char *path;
		std::string err;
	} cases[] = {
		{"/nonexistent/encoder", std::string("open encoder device: ") + std::strerror(ENOENT) +
						 "\ncannot fetch encoder config\n"},
		{"/dev/null", std::string("ioctl ENCODER_IOC_GET_CONFIG: ") + std::strerror(ENOTTY) +
				      "\ncannot fetch encoder config\n"},
	};
	for (const auto &c : cases) {
		encoder_config cfg{};
		testing::internal::CaptureStderr();
		EXPECT_EQ(encoder_fetch_config(c.path, &cfg), -1);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
	}
}

bytes event_bytes(uint8_t filler, int8_t dir, uint8_t log, uint64_t report_ns, uint32_t rev,
		  uint32_t step, uint64_t mono_ns, int64_t real_ns, uint32_t msteps)
{
	// Every byte starts as filler, so the bytes no field covers (0-3, 6-7, 40-51 and any past 56)
	// carry it. The decode test runs with 0x00 and 0xFF to prove those bytes are ignored.
	bytes e(ENCODER_EVENT_SIZE, filler);
	e[4] = static_cast<uint8_t>(dir);
	e[5] = log;
	put_le(e, 8, report_ns, 8);
	put_le(e, 16, rev, 4);
	put_le(e, 20, step, 4);
	put_le(e, 24, mono_ns, 8);
	put_le(e, 32, static_cast<uint64_t>(real_ns), 8);
	put_le(e, 52, msteps, 4);
	return e;
}

TEST(EncoderEvent, DecodedFieldByFieldIgnoringUnreadBytes)
{
	for (uint8_t filler : {0x00, 0xFF}) {
		bytes raw = event_bytes(filler, -3, 1, 0x0102030405060708u, 0x11223344u, 0x55667788u,
					0xF0E0D0C0B0A09080u, -1234567890123, 12345);
		encoder_event ev{};
		encoder_event_decode(raw.data(), &ev);
		EXPECT_EQ(ev.dir, -3);
		EXPECT_EQ(ev.log_flag, 1);
		EXPECT_EQ(ev.report_ns, 0x0102030405060708u);
		EXPECT_EQ(ev.revolution, 0x11223344u);
		EXPECT_EQ(ev.step, 0x55667788u);
		EXPECT_EQ(ev.step_mono_ns, 0xF0E0D0C0B0A09080u);
		EXPECT_EQ(ev.step_real_ns, -1234567890123);
		EXPECT_EQ(ev.event_millisteps, 12345u);

		enc_rec r{};
		encoder_fill_rec(&r, &ev);
		// Nanoseconds become microseconds by dividing by 1000. The monotonic time divides as
		// unsigned, so its top bit is not a sign. The real time truncates toward zero:
		// -1234567890123 gives -1234567890.
		EXPECT_EQ(r.report_us, 0x0102030405060708 / 1000);
		EXPECT_EQ(r.step_mono_us, 0xF0E0D0C0B0A09080u / 1000) << "unsigned division";
		EXPECT_EQ(r.step_real_us, -1234567890) << "signed, toward zero";
		EXPECT_EQ(r.revolution, 0x11223344u);
		// millisteps is step times 1000, computed here in 32-bit unsigned arithmetic, so
		// 0x55667788 * 1000 wraps modulo 2^32.
		EXPECT_EQ(r.millisteps, 0x55667788u * 1000u);
	}
}

TEST(EncoderEvent, ReadTakesWholeEventsOnly)
{
	int p[2];
	ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
	unique_fd rd(p[0]), wr(p[1]);
	encoder_event ev[ENCODER_EVENTS_PER_READ];
	int nev = -1;
	// On an empty non-blocking pipe the read returns -EAGAIN and still sets the event count to 0.
	EXPECT_EQ(encoder_read_events(rd.get(), ev, &nev), -EAGAIN);
	EXPECT_EQ(nev, 0);

	struct {
		size_t len;
		int events;
	} cases[] = {{345, 5}, {140, 2}, {68, 0}, {69, 1}};
	for (const auto &c : cases) {
		bytes data;
		for (uint32_t i = 0; i < 5; i++) {
			bytes e = event_bytes(0, 1, 0, 0, 0, i + 1, 0, 0, 0);
			data.insert(data.end(), e.begin(), e.end());
		}
		data.resize(c.len);
		ASSERT_EQ(::write(wr.get(), data.data(), data.size()), static_cast<ssize_t>(c.len));
		EXPECT_EQ(encoder_read_events(rd.get(), ev, &nev), static_cast<ssize_t>(c.len));
		ASSERT_EQ(nev, c.events) << c.len;
		for (int i = 0; i < nev; i++)
			EXPECT_EQ(ev[i].step, static_cast<uint32_t>(i + 1));
	}
}

// The encoder history fed through the event rule.
class EventRule : public ::testing::Test {
protected:
	// Records appended to history are owned by the fixture and freed in TearDown. last_enc_us
	// carries over from one apply call to the next.
	local_queue history;
	int64_t last_enc_us = 0;

	void TearDown() override
	{
		while (enc_rec *r = lq_pop<enc_rec>(&history))
			rec_enc_free(r);
	}
	encoder_rule_out apply(uint64_t step_us, uint64_t report_us, uint32_t step, uint8_t log = 0,
			       int8_t dir = 1)
	{
		encoder_event ev{};
		ev.dir = dir;
		ev.log_flag = log;
		ev.report_ns = report_us * 1000;
		ev.step = step;
		// The extra 999 ns must vanish in the microsecond step time, so a repeated step compares
		// equal.
		ev.step_mono_ns = step_us * 1000 + 999; // sub-µs part is dropped
		encoder_rule_out out;
		EXPECT_EQ(encoder_apply_event(&history, &ev, &last_enc_us, &out), 0);
		return out;
	}
	enc_rec *last() { return qrecord<enc_rec>(reinterpret_cast<qnode *>(history.last)); }
};

TEST_F(EventRule, NewStepsAndRepeatedReports)
{
	// The first report of step 7 adds a record, hands it to the calculation, keeps its log flag,
	// and stores 7 * 1000 millisteps.
	auto o = apply(1000, 1000, 7, 1, 1);
	ASSERT_NE(o.added, nullptr);
	EXPECT_EQ(o.to_calc, o.added) << "every new step goes to the calculation";
	EXPECT_EQ(o.log, 1);
	EXPECT_EQ(o.added->millisteps, 7000u);
	EXPECT_EQ(last_enc_us, 1000);

	// The head stands still: the driver keeps reporting the same step.
	struct {
		uint64_t step_us, report_us;
		bool copy;
	} repeats[] = {
		{1000, 501000, false},
		{1000, 1000999, false}, // exactly 999 999 µs since the last copy
		{1000, 1001000, true},
		{1000, 1501000, false},
		{900, 2001001, true}, // an older step time is no new step either
	};
	for (const auto &r : repeats) {
		o = apply(r.step_us, r.report_us, 7, 1, 1);
		EXPECT_EQ(o.added, nullptr) << r.report_us;
		EXPECT_EQ(o.log, 0) << "repeated reports are never logged";
		EXPECT_EQ(history.count, 1);
		EXPECT_EQ(last()->report_us, static_cast<int64_t>(r.report_us));
		EXPECT_EQ(o.to_calc, r.copy ? last() : nullptr) << r.report_us;
	}
	// After the repeats, last_enc_us follows the latest report time rather than the unchanged step
	// time.
	EXPECT_EQ(last_enc_us, 2001001);

	// A new step with dir 0 is still added to the history, but its log value is -1.
	o = apply(2002000, 2002000, 8, 1, 0);
	ASSERT_NE(o.added, nullptr);
	EXPECT_EQ(o.log, -1) << "dir 0 is logged as ignored";
	o = apply(2003000, 2003000, 9, 0, 1);
	EXPECT_EQ(o.log, 0) << "no log flag";
	EXPECT_EQ(o.to_calc, o.added);
	EXPECT_EQ(history.count, 3);
	EXPECT_EQ(last_enc_us, 2003000);
}

TEST(EncoderEventLog, Lines)
{
	encoder_event ev{};
	ev.event_millisteps = 12345;
	ev.dir = 1;
	// 12345 millisteps print as 12.345 steps. A positive dir prints "use" and a negative one
	// "ignore", and the prefix is written verbatim before "recv".
	EXPECT_EQ(capture([&](FILE *f) { encoder_print_event(f, "Coll ", &ev); }),
		  "Coll recv and use event steps=12.345 dir=1\n");
	ev.dir = -1;
	EXPECT_EQ(capture([&](FILE *f) { encoder_print_event(f, "", &ev); }),
		  "recv and ignore event steps=12.345 dir=-1\n");
}

} // namespace
