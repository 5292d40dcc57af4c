// Point computation: station-frame points of a segment, the valid-zone filter, the
// millimetre conversion and the scan completeness check.
#include "calc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

struct segm_deleter {
	void operator()(lidar_segm *s) const { rec_segm_free(s); }
};
struct pts_deleter {
	void operator()(pts_block *b) const { pts_free(b); }
};
using segm_owner = std::unique_ptr<lidar_segm, segm_deleter>;
using pts_owner = std::unique_ptr<pts_block, pts_deleter>;

segm_owner make_segm(const std::vector<uint32_t> &dist, int32_t start_arcsec, int32_t step_arcsec,
		     int32_t head_arcsec)
{
	segm_owner s(rec_segm_alloc(static_cast<uint32_t>(dist.size())));
	s->match_state = REC_MATCHED;
	s->arcsec = head_arcsec;
	s->ts_us = 1234567890123ULL;
	s->scan = 77;
	s->segm = 5;
	s->start_arcsec = start_arcsec;
	s->step_arcsec = step_arcsec;
	for (size_t i = 0; i < dist.size(); i++)
		s->pts[i] = lidar_point{dist[i], static_cast<uint32_t>(0xA0 + i)};
	return s;
}

coll_var identity(double hori = 0, double vert = 0)
{
	coll_var v{};
	v.p_offset_hori = hori;
	v.p_offset_vert = vert;
	v.p_rot[0] = v.p_rot[4] = v.p_rot[8] = 1;
	return v;
}

struct xyz {
	int32_t x, y, z;
	bool operator==(const xyz &) const = default;
};

std::vector<xyz> points_of(const pts_block *b)
{
	std::vector<xyz> v;
	for (uint32_t i = 0; i < b->count; i++)
		v.push_back({b->pts()[i].x, b->pts()[i].y, b->pts()[i].z});
	return v;
}

const calc_filter NO_FILTER = calc_filter_make(0, 0);

} // namespace

TEST(CalcPoints, WorkedExamples)
{
	struct {
		const char *name;
		int32_t head_arcsec;
		double hori, vert;
		std::vector<xyz> want;
	} cases[] = {
		{"plane only", 0, 0, 0, {{1000, 0, 0}, {0, 0, 0}, {-2000, 0, 0}}},
		{"head at 90 degrees", 324000, 0, 0, {{0, 1000, 0}, {0, 0, 0}, {0, -2000, 0}}},
		// The exact x is -99.99999999999994 mm: truncation, not rounding, gives -99;
		// at the far side of the plane it is just past -100.
		{"head at 90 with offset", 324000, 0.1, 0, {{-99, 1000, 0}, {0, 0, 0}, {-100, -2000, 0}}},
		{"offsets", 0, 0.5, 0.25, {{1000, 500, 250}, {0, 0, 0}, {-2000, 500, 250}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		segm_owner s = make_segm({1000, 0, 2000}, 0, 324000, c.head_arcsec);
		pts_owner b(calc_points(s.get(), identity(c.hori, c.vert), NO_FILTER));
		ASSERT_TRUE(b);
		EXPECT_EQ(points_of(b.get()), c.want);
		EXPECT_EQ(b->ts_us, s->ts_us);
		EXPECT_EQ(b->arcsec, c.head_arcsec);
		EXPECT_EQ(b->scan, 77u);
		EXPECT_EQ(b->segm, 5u);
		EXPECT_EQ(b->format, 1u);
		for (uint32_t i = 0; i < 3; i++)
			EXPECT_EQ(b->pts()[i].attr, 0xA0 + i) << "attr of every point, empty ones too";
	}
}

TEST(CalcPoints, MountingRotationIsApplied)
{
	// The mounting turns the scan plane up: in-plane y becomes station z.
	coll_var v{};
	const double rot[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
	for (int i = 0; i < 9; i++)
		v.p_rot[i] = rot[i];
	segm_owner s = make_segm({1500}, 324000, 0, 0);
	pts_owner b(calc_points(s.get(), v, NO_FILTER));
	EXPECT_EQ(points_of(b.get()), (std::vector<xyz>{{0, 0, 1500}}));
}

TEST(CalcPoints, EmptyAndNegativeCountGiveEmptyBlock)
{
	for (uint32_t count : {0u, 0x80000000u}) {
		segm_owner s = make_segm({}, 0, 0, 0);
		s->count = count; // a count that is negative as an int32 has no points to read
		pts_owner b(calc_points(s.get(), identity(), NO_FILTER));
		ASSERT_TRUE(b);
		EXPECT_EQ(b->count, 0u);
	}
}

TEST(CalcFilter, OnOnlyForWidthsBetween5And360)
{
	struct {
		double lo, hi;
		int on;
	} cases[] = {
		{10, 20, 1}, {0, 5, 0}, {0, 5.001, 1}, {0, 360, 0}, {-90, 269.9, 1}, {0, 0, 0}, {20, 10, 0},
		{std::nan(""), 20, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(calc_filter_make(c.lo, c.hi).on, c.on) << c.lo << " " << c.hi;
}

TEST(CalcFilter, BoundsAreInclusive)
{
	calc_filter f = calc_filter_make(10, 20);
	// 10 and 20 degrees are 36000 and 72000 arcseconds.
	const int32_t beams[] = {35999, 36000, 72000, 72001};
	const bool kept[] = {false, true, true, false};
	for (int i = 0; i < 4; i++) {
		segm_owner one = make_segm({1000}, beams[i], 0, 0);
		pts_owner b(calc_points(one.get(), identity(), f));
		bool nonzero = b->pts()[0].x != 0 || b->pts()[0].y != 0;
		EXPECT_EQ(nonzero, kept[i]) << "beam " << beams[i];
		EXPECT_EQ(b->pts()[0].attr, 0xA0u) << "filtered points keep their attr";
	}
}

TEST(CalcPoints, LongSegmentAngleDoesNotOverflow)
{
	// A start near the int32 limit and a large step: the angle of the later points
	// passes 2^31 arcseconds, which a 32-bit accumulator could not hold.
	segm_owner s = make_segm({1000, 1000, 1000}, INT32_MAX - 10, 1000000000, 0);
	pts_owner b(calc_points(s.get(), identity(), NO_FILTER));
	ASSERT_TRUE(b);
	for (int i = 0; i < 3; i++) {
		double vdeg = (static_cast<double>(INT32_MAX - 10) + i * 1e9) / 3600.0;
		EXPECT_EQ(b->pts()[i].x, hub_trunc_i32(std::cos(vdeg * M_PI / 180) * 1000)) << i;
	}
}

TEST(CalcPoints, NonFiniteCalibrationGivesZeroNotGarbage)
{
	coll_var v = identity();
	v.p_rot[2] = std::numeric_limits<double>::infinity(); // inf * 0 is NaN
	segm_owner s = make_segm({1000}, 0, 0, 0);
	pts_owner b(calc_points(s.get(), v, NO_FILTER));
	EXPECT_EQ(b->pts()[0].x, 0);
	EXPECT_EQ(b->pts()[0].y, 0);
	EXPECT_EQ(b->pts()[0].z, 0);
}

TEST(CalcScan, WarnsOnceWhenTheNextScanBegins)
{
	// Scan 1 with 22 segments, scan 2 with 23, then scan 3.
	calc_scan_tracker t{0, 0};
	std::vector<std::pair<int, int32_t>> warnings; // segment index, count reported
	int idx = 0;
	auto feed = [&](uint32_t scan, int n) {
		for (int i = 0; i < n; i++, idx++) {
			int32_t count = -1;
			if (calc_scan_step(&t, scan, 22, &count))
				warnings.push_back({idx, count});
		}
	};
	feed(1, 22);
	feed(2, 23);
	feed(3, 1);
	std::vector<std::pair<int, int32_t>> want = {{0, 0}, {45, 23}};
	EXPECT_EQ(warnings, want);
}

TEST(CalcScan, ScanZeroFirstCountsOnFromTheStart)
{
	calc_scan_tracker t{0, 0};
	int32_t count = -1;
	for (int i = 0; i < 22; i++)
		EXPECT_FALSE(calc_scan_step(&t, 0, 22, &count));
	EXPECT_FALSE(calc_scan_step(&t, 1, 22, &count));
	EXPECT_EQ(count, 22);
}
