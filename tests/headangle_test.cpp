// Encoder position at a timestamp, and position to head angle.
#include "headangle.h"
#include "records.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct step {
	uint32_t revolution;
	uint32_t millisteps;
	uint64_t mono_us;
	int64_t real_us;
};

// An encoder history built from steps, freed with the fixture.
class History : public ::testing::Test {
protected:
	local_queue q;

	void add(const step &s)
	{
		enc_rec *r = rec_enc_alloc();
		ASSERT_NE(r, nullptr);
		r->revolution = s.revolution;
		r->millisteps = s.millisteps;
		r->step_mono_us = s.mono_us;
		r->step_real_us = s.real_us;
		lq_append(&q, qnode_of(r));
	}
	void TearDown() override
	{
		while (enc_rec *r = lq_pop<enc_rec>(&q))
			rec_enc_free(r);
	}
};

constexpr int32_t SPR = 51200;

TEST_F(History, InterpolatesAcrossTheRevolutionWrap)
{
	// One millistep short of a full revolution, then 1000 into the next: half-way the
	// position is exactly a full revolution, which wraps to 0.
	add({3, 51199000, 1000000, 5000000});
	add({4, 1000, 1002000, 5002000});
	EXPECT_EQ(interp_millisteps_by_syncts(&q, 1001000, 1, SPR), 0);
	EXPECT_EQ(interp_millisteps_by_syncts(&q, 1000500, 1, SPR), 51199500);
	EXPECT_EQ(interp_millisteps_by_syncts(&q, 1001500, 1, SPR), 500);
	// Lidar segments use the realtime key; the step length is still taken from the
	// monotonic times.
	EXPECT_EQ(interp_millisteps_by_syncts(&q, 5001000, 0, SPR), 0);
}

TEST_F(History, BackwardsRotationWrapsBelowZero)
{
	add({5, 500, 2000000, 0});
	add({4, 51199500, 2001000, 0}); // one step back across zero
	EXPECT_EQ(interp_millisteps_by_syncts(&q, 2000750, 1, SPR), 51199750);
}

TEST_F(History, OnlyTimesInsideTheHistoryMatch)
{
	EXPECT_EQ(interp_millisteps_by_syncts(&q, 0, 1, SPR), -1) << "empty history";
	add({0, 10000, 1000, 100});
	add({0, 11000, 2000, 200});
	add({0, 12000, 4000, 300});
	struct {
		const char *name;
		int64_t ts;
		int use_mono;
		int32_t want;
	} cases[] = {
		{"before the first", 999, 1, -1},
		{"at the first record", 1000, 1, 10000},
		{"at a middle record", 2000, 1, 11000},
		{"between records", 3000, 1, 11500},
		{"at the last record", 4000, 1, -1},
		{"after the last", 9000, 1, -1},
		{"realtime before the first", 99, 0, -1},
		{"realtime at the last", 300, 0, -1},
		{"realtime between", 250, 0, 11000 + 1000 * 50 / 2000},
	};
	for (const auto &c : cases)
		EXPECT_EQ(interp_millisteps_by_syncts(&q, c.ts, c.use_mono, SPR), c.want) << c.name;
}

TEST_F(History, RecordsTooFarApartLeaveTheTimeUnmatched)
{
	// The head stood still for over 35 minutes: the 32-bit differences cannot span the
	// pair, and exactly 2^32 µs would even divide by zero.
	const uint64_t t0 = 1000000;
	add({0, 1000, t0, 0});
	add({0, 2000, t0 + (UINT64_C(1) << 32), 0});
	add({0, 3000, t0 + (UINT64_C(1) << 32) + 1000, 0});
	EXPECT_EQ(interp_millisteps_by_syncts(&q, static_cast<int64_t>(t0) + 10, 1, SPR), -1);
	EXPECT_EQ(interp_millisteps_by_syncts(&q, static_cast<int64_t>(t0 + (UINT64_C(1) << 32)) + 500,
					      1, SPR),
		  2500)
	    << "the next pair is close enough again";
}

TEST_F(History, RealtimeOffsetTooFarLeavesTheSegmentUnmatched)
{
	// The realtime clock was stepped between the two steps: the offset into the pair
	// no longer fits 32 bits although the steps themselves are 1 ms apart.
	add({0, 1000, 1000, 0});
	add({0, 2000, 2000, INT64_C(1) << 32});
	EXPECT_EQ(interp_millisteps_by_syncts(&q, (INT64_C(1) << 31) + 5, 0, SPR), -1);
	EXPECT_EQ(interp_millisteps_by_syncts(&q, 500, 0, SPR), 1500);
}

TEST_F(History, ContradictoryRecordsLeaveTheTimeUnmatched)
{
	// Revolution counts that jump by several turns within a millisecond, as a
	// faulty device reports them: half-way lies turns away from both steps.
	add({0, 0, 1000, 1000});
	add({5, 0, 2000, 2000});
	add({2, 0, 3000, 3000});
	EXPECT_EQ(interp_millisteps_by_syncts(&q, 1500, 1, SPR), -1) << "turns ahead";
	EXPECT_EQ(interp_millisteps_by_syncts(&q, 2500, 1, SPR), -1) << "turns back";
	EXPECT_EQ(interp_millisteps_by_syncts(&q, 1000, 1, SPR), 0) << "a step's own time still matches";
}

TEST(CalcArcsec, Table)
{
	struct {
		const char *name;
		int64_t millisteps;
		int32_t spr;
		double zero;
		int32_t want;
	} cases[] = {
		{"zero position is no angle", 0, SPR, 0, -1},
		{"zero position whatever the zero", 0, SPR, 100, -1},
		{"negative position", -5, SPR, 0, -1},
		{"quarter turn", 12800000, SPR, 0, 324000},
		{"three quarters wrap to minus 90", 38400000, SPR, 0, -324000},
		{"zero offset moves the angle", 12800000, SPR, 12800, 0},
		{"below minus 180 wraps up", 1000, SPR, 38400, 90 * 3600 + 25},
		{"half turn stays 180", 25600000, SPR, 0, 180 * 3600},
		{"truncation toward zero", 1000, SPR, 0, 25}, // 25.3125 arcsec
		{"no steps per revolution", 1000, 0, 0, -1},
		{"zero far outside the revolution", 1000, SPR, -1e12, -1},
		{"position past the revolution wraps once", 51200000 + 1000, SPR, 0, 25},
		{"position turns beyond the revolution", 3 * 51200000 + 1000, SPR, 0, -1},
		{"one step per revolution, many steps", 137000, 1, 0, -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(calc_arcsec(c.millisteps, c.spr, c.zero), c.want) << c.name;
}

} // namespace
