// Collection steps: ageing of segments, frames and encoder records (clock steps
// included) and matching against the encoder history.
#include "collect.h"

#include "headangle.h"
#include "records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

constexpr int32_t SPR = 51200;
constexpr int64_t NOW = 1000000000000LL; // µs on both clocks in these cases

struct CollQueues : ::testing::Test {
	shared_queue list;
	shared_queue out;
	local_queue history;
	local_queue wait;
	std::atomic<int> live{0};

	~CollQueues() override
	{
		while (lidar_segm *s = sq_pop<lidar_segm>(&list))
			rec_segm_free(s);
		while (lidar_segm *s = sq_pop<lidar_segm>(&out))
			rec_segm_free(s);
		std::atomic<int> dummy{0};
		coll_free_encs(&history, &dummy);
		coll_free_frames(&wait, &dummy);
	}

	void add_segm(int64_t ts)
	{
		lidar_segm *s = rec_segm_alloc(0);
		s->ts_us = static_cast<uint64_t>(ts);
		sq_append(&list, qnode_of(s));
		live++;
	}
	void add_frame(int64_t ts)
	{
		cam_frame *f = rec_cam_alloc(4);
		f->ts_us = ts;
		lq_append(&wait, qnode_of(f));
		live++;
	}
	// A step at `t` on both clocks, last reported at `report`.
	void add_step(uint32_t rev, uint32_t millisteps, int64_t t, int64_t report)
	{
		enc_rec *r = rec_enc_alloc();
		r->revolution = rev;
		r->millisteps = millisteps;
		r->step_mono_us = static_cast<uint64_t>(t);
		r->step_real_us = t;
		r->report_us = report;
		lq_append(&history, qnode_of(r));
	}
	std::vector<uint64_t> list_ts()
	{
		std::vector<uint64_t> v;
		for (qnode *n = list.first; n; n = n->next)
			v.push_back(qrecord<lidar_segm>(n)->ts_us);
		return v;
	}
};

} // namespace

TEST(CollStale, AgeLimitsOnBothSides)
{
	struct {
		int64_t age;
		bool stale;
	} cases[] = {
		{0, false}, {400000, false}, {400001, true}, {-400000, false}, {-400001, true},
		{INT64_MAX, true}, {INT64_MIN, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(coll_is_stale(c.age), c.stale) << c.age;
}

TEST(CollCamera, ReopenOnlyWhenGoneOrSilentAndNotTooOften)
{
	const int64_t t0 = 100000000; // last attempt
	struct {
		const char *name;
		bool open;
		int64_t last_dequeue_us;
		int64_t now;
		bool due;
	} cases[] = {
		{"open and delivering", true, t0 + 9000000, t0 + 10000000, false},
		{"open, silent just at the limit", true, t0 + 5000000, t0 + 10000000, false},
		{"open, silent past the limit", true, t0 + 4999999, t0 + 10000000, true},
		{"silent but tried within the interval", true, 0, t0 + COLL_CAM_RETRY_US - 1, false},
		{"none open, interval not over", false, 0, t0 + 1999999, false},
		{"none open, interval over", false, 0, t0 + 2000000, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(coll_cam_reopen_due(c.open, c.last_dequeue_us, t0, c.now), c.due) << c.name;
}

// The time Coll main sleeps until must be the first instant at which the reopen check
// says yes: earlier wakes for nothing, later delays the camera's recovery.
TEST(CollCamera, CheckTimeIsTheFirstInstantTheReopenIsDue)
{
	const int64_t t0 = 100000000;
	const struct {
		bool open;
		int64_t last_dequeue_us;
	} cases[] = {{false, 0}, {true, t0 - 10000000}, {true, t0 + 1000000}, {true, t0 + 9000000}};
	for (const auto &c : cases) {
		int64_t at = coll_cam_check_at(c.open, c.last_dequeue_us, t0);
		EXPECT_FALSE(coll_cam_reopen_due(c.open, c.last_dequeue_us, t0, at - 1)) << c.open << " " << c.last_dequeue_us;
		EXPECT_TRUE(coll_cam_reopen_due(c.open, c.last_dequeue_us, t0, at)) << c.open << " " << c.last_dequeue_us;
	}
}

// Coll main sleeps until its first record is due; the match and drop steps must then find
// it due (not a microsecond early, which would make it sleep again for nothing).
TEST(CollDue, SleepEndsWhenTheFirstRecordIsDue)
{
	const int64_t REAL = 1700000000000000, MONO = 5000000000;
	struct {
		const char *name;
		int64_t segm_age, frame_age, enc_age; // INT64_MIN: list empty
		int64_t due;
	} cases[] = {
		{"all empty", INT64_MIN, INT64_MIN, INT64_MIN, -1},
		{"fresh segment", 0, INT64_MIN, INT64_MIN, COLL_MATCH_AGE_US},
		{"segment due already", COLL_MATCH_AGE_US, INT64_MIN, INT64_MIN, 0},
		{"frame nearer than segment", 10000, 100000, INT64_MIN, 50000},
		{"encoder record dropped after 400 ms", INT64_MIN, INT64_MIN, 300000, 100001},
		{"stale encoder record is due at once", INT64_MIN, INT64_MIN, COLL_STALE_AGE_US + 1, 0},
		{"segment from the future waits for its age", -100000, INT64_MIN, INT64_MIN, 250000},
		{"segment from the far future is dropped at once", -COLL_STALE_AGE_US - 1, INT64_MIN, INT64_MIN, 0},
	};
	auto at = [](int64_t now, int64_t age) { return age == INT64_MIN ? 0 : now - age; };
	for (const auto &c : cases) {
		uint64_t segm = static_cast<uint64_t>(at(REAL, c.segm_age));
		int64_t frame = at(MONO, c.frame_age), enc = at(MONO, c.enc_age);
		int64_t due = coll_next_due_us(c.segm_age == INT64_MIN ? nullptr : &segm,
					       c.frame_age == INT64_MIN ? nullptr : &frame,
					       c.enc_age == INT64_MIN ? nullptr : &enc, REAL, MONO, nullptr);
		EXPECT_EQ(due, c.due) << c.name;
	}

	// A due record under a silent device's hold: due when the hold lapses or at the age
	// limit of the hold; records before the hold, and holds that wait on reports, as above.
	const struct {
		const char *name;
		int64_t age, hold_before, lapse_in; // hold begins hold_before µs before the record
		int64_t due;
	} held[] = {
		{"lapse first", 200000, 1, 30000, 30000},
		{"age limit first", 200000, 1, 300000, COLL_HOLD_AGE_US - 200000},
		{"lapsed already", 200000, 1, -5, 0},
		{"record before the hold", 200000, -1, 30000, 0},
		{"hold waits on reports", 200000, 1, INT64_MIN, COLL_HOLD_AGE_US - 200000},
		{"not due yet", 100000, 1, 30000, 50000},
	};
	for (const auto &c : held) {
		uint64_t segm = static_cast<uint64_t>(REAL - c.age);
		int64_t frame = MONO - c.age;
		const int64_t lapse = c.lapse_in == INT64_MIN ? COLL_NO_HOLD : MONO + c.lapse_in;
		const coll_hold h{frame - c.hold_before, static_cast<int64_t>(segm) - c.hold_before, lapse};
		EXPECT_EQ(coll_next_due_us(&segm, nullptr, nullptr, REAL, MONO, &h), c.due) << c.name;
		EXPECT_EQ(coll_next_due_us(nullptr, &frame, nullptr, REAL, MONO, &h), c.due) << c.name;
	}
}

TEST_F(CollQueues, FutureSegmentIsDroppedAndNoLongerBlocksTheList)
{
	// The realtime clock stepped back by 10 s: the first segment was stamped before the
	// step and lies 10 s in the future now. Behind it, one segment is stale and one is
	// due for matching.
	add_segm(NOW + 10000000);
	add_segm(NOW - 500000);
	add_segm(NOW - 200000);
	add_segm(NOW + 100000); // slightly ahead: waits rather than being dropped
	EXPECT_EQ(coll_drop_segms(&list, NOW, &live), 2u);
	EXPECT_EQ(live, 2);
	EXPECT_EQ(list_ts(), (std::vector<uint64_t>{NOW - 200000, NOW + 100000}));

	uint32_t m = 0, u = 0;
	coll_match_segms(&list, &history, NOW, COLL_NO_HOLD, SPR, 0.0, &out, &m, &u);
	EXPECT_EQ(u, 1u) << "the due segment goes on, unmatched without encoder data";
	EXPECT_EQ(out.count, 1);
	EXPECT_EQ(list.count, 1);
}

TEST_F(CollQueues, SegmentsFromAFarFutureAreFreedWhateverTheirStamp)
{
	add_segm(-1); // all bits set as a uint64: a garbage stamp
	add_segm(NOW - 500000);
	EXPECT_EQ(coll_drop_segms(&list, NOW, &live), 2u);
	EXPECT_EQ(list.count, 0);
	EXPECT_EQ(live, 0);
}

TEST_F(CollQueues, MatchWaitsFor150ms)
{
	add_step(3, 51199000, NOW - 300000, NOW);
	add_step(4, 1000, NOW - 100000, NOW);
	add_segm(NOW - 200000); // between the two steps, and old enough
	add_segm(NOW - 149999);
	uint32_t m = 0, u = 0;
	coll_match_segms(&list, &history, NOW, COLL_NO_HOLD, SPR, 0.0, &out, &m, &u);
	EXPECT_EQ(m, 1u);
	EXPECT_EQ(u, 0u);
	ASSERT_EQ(out.count, 1);
	lidar_segm *s = qrecord<lidar_segm>(out.first);
	EXPECT_EQ(s->match_state, REC_MATCHED);
	EXPECT_EQ(s->millisteps, 0) << "half way across the revolution boundary wraps to 0";
	EXPECT_EQ(list.count, 1);
}

// The history ends at NOW - 300 ms while later reports wait to be read: the segment
// before that end is matched, the due ones after it stay, in order, until the reports
// are read; with nothing left to read they go on unmatched.
TEST_F(CollQueues, DueSegmentsAfterTheReportsReadWaitForTheRest)
{
	add_step(0, 1000, NOW - 380000, NOW - 380000);
	add_step(0, 2000, NOW - 300000, NOW - 300000);
	add_segm(NOW - 340000);
	add_segm(NOW - 250000);
	add_segm(NOW - 200000);
	uint32_t m = 0, u = 0;
	EXPECT_TRUE(coll_match_segms(&list, &history, NOW, NOW - 300000, SPR, 0.0, &out, &m, &u));
	EXPECT_EQ(m, 1u);
	EXPECT_EQ(u, 0u);
	EXPECT_EQ(list_ts(), (std::vector<uint64_t>{NOW - 250000, NOW - 200000}));

	add_step(0, 3000, NOW - 220000, NOW - 100000);
	EXPECT_FALSE(coll_match_segms(&list, &history, NOW, NOW - 100000, SPR, 0.0, &out, &m, &u));
	EXPECT_EQ(m, 2u) << "the first of them is now between two steps";
	EXPECT_EQ(u, 1u) << "the last is after the last step, and no more reports wait";
	EXPECT_EQ(list.count, 0);
	EXPECT_EQ(out.count, 3);

	// A segment held to the hold age goes on, so that lagging reports cost its angle,
	// not the segment itself.
	add_segm(NOW - COLL_HOLD_AGE_US);
	add_segm(NOW - COLL_HOLD_AGE_US + 1);
	EXPECT_TRUE(coll_match_segms(&list, &history, NOW, NOW - COLL_STALE_AGE_US, SPR, 0.0, &out, &m, &u));
	EXPECT_EQ(list_ts(), (std::vector<uint64_t>{NOW - COLL_HOLD_AGE_US + 1}));

	// Frames are held the same way, on the monotonic clock.
	add_frame(NOW - 160000);
	shared_queue cams;
	EXPECT_TRUE(coll_match_frames(&wait, &history, NOW, NOW - 170000, SPR, 0.0, &cams, &m, &u));
	EXPECT_EQ(wait.count, 1);
	EXPECT_EQ(cams.count, 0);
}

// A record between the last step read and the last report read has no step after it:
// while the head turns, the next reports bring one, so it waits from the step's time on;
// a still head brings none, so only what lies beyond the reports read waits.
TEST_F(CollQueues, HoldBeginsAtTheLastStepWhileTheHeadTurns)
{
	const int64_t off = 5000000; // realtime minus monotonic
	add_step(0, 1000, NOW - 300000, NOW - 100);
	enc_rec *last = lq_last<enc_rec>(&history);
	ASSERT_NE(last, nullptr);
	last->step_real_us += off;
	coll_hold turning = coll_hold_from(last, true, true, NOW - 100, NOW, off);
	EXPECT_EQ(turning.mono, NOW - 300000 - 1);
	EXPECT_EQ(turning.real, NOW - 300000 + off - 1);
	EXPECT_EQ(turning.lapse_mono, COLL_NO_HOLD);
	coll_hold still = coll_hold_from(last, false, true, NOW - 100, NOW, off);
	EXPECT_EQ(still.mono, NOW - 100);
	EXPECT_EQ(still.real, NOW - 100 + off);
	coll_hold none = coll_hold_from(nullptr, true, true, NOW - 100, NOW, off);
	EXPECT_EQ(none.mono, NOW - 100);

	// A device fallen silent while the head turned (its driver starved of the CPU) is
	// waited for until COLL_SILENT_HOLD_US after the last step; a silent still head is not.
	coll_hold silent = coll_hold_from(last, true, false, NOW - 100, NOW - 300000 + COLL_SILENT_HOLD_US - 1, off);
	EXPECT_EQ(silent.real, turning.real);
	EXPECT_EQ(silent.lapse_mono, NOW - 300000 + COLL_SILENT_HOLD_US);
	for (coll_hold h : {coll_hold_from(last, true, false, NOW - 100, silent.lapse_mono, off),
			    coll_hold_from(last, false, false, NOW - 100, NOW - 200000, off),
			    coll_hold_from(nullptr, true, false, NOW - 100, NOW - 200000, off)})
		EXPECT_EQ(h.mono, COLL_NO_HOLD);

	// A segment at the step's own time waits while the head turns, and goes on
	// unmatched from a still head.
	add_segm(NOW - 300000 + off);
	uint32_t m = 0, u = 0;
	EXPECT_TRUE(coll_match_segms(&list, &history, NOW + off, turning.real, SPR, 0.0, &out, &m, &u));
	EXPECT_EQ(list.count, 1);
	EXPECT_FALSE(coll_match_segms(&list, &history, NOW + off, still.real, SPR, 0.0, &out, &m, &u));
	EXPECT_EQ(u, 1u);
}

TEST_F(CollQueues, FramesMatchOnTheMonotonicClock)
{
	add_step(0, 12800000, NOW - 400000, NOW);
	add_step(0, 12802000, NOW - 100000, NOW);
	add_frame(NOW - 250000); // half way
	add_frame(NOW - 500000 + 1); // not stale yet, but after it in the list
	add_frame(NOW - 50000);
	shared_queue cams;
	uint32_t m = 0, u = 0;
	EXPECT_EQ(coll_drop_frames(&wait, NOW, &live), 0u);
	coll_match_frames(&wait, &history, NOW, COLL_NO_HOLD, SPR, 12800.0, &cams, &m, &u);
	EXPECT_EQ(m, 1u);
	EXPECT_EQ(u, 1u) << "the second frame is before the first step";
	EXPECT_EQ(wait.count, 1);
	cam_frame *f = qrecord<cam_frame>(cams.first);
	EXPECT_EQ(f->millisteps, 12801000);
	EXPECT_EQ(f->arcsec, calc_arcsec(12801000, SPR, 12800.0));
	while (cam_frame *c = sq_pop<cam_frame>(&cams))
		rec_cam_free(c);
}

TEST_F(CollQueues, EncoderRecordsAgeByTheirLastReport)
{
	std::atomic<int> encs{3};
	add_step(0, 1000, NOW - 900000, NOW - 400001);
	add_step(0, 2000, NOW - 800000, NOW - 400000);
	add_step(0, 3000, NOW - 700000, NOW - 1);
	EXPECT_EQ(coll_drop_encs(&history, NOW, &encs), 1u);
	EXPECT_EQ(history.count, 2);
	EXPECT_EQ(encs, 2);
}
