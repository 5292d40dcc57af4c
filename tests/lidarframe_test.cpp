// Lidar frame parser: frame checks, segment fields, and reassembly across receives.
#include "lidarframe.h"
#include "records.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

void put16(bytes &b, size_t at, unsigned v)
{
	b[at] = static_cast<uint8_t>(v >> 8);
	b[at + 1] = static_cast<uint8_t>(v);
}

// A frame with a correct length field and checksum.
bytes frame(uint8_t op, uint8_t cmd, const bytes &payload)
{
	bytes f = {2, 2, 2, 2, 0, 0, op, cmd};
	f.insert(f.end(), payload.begin(), payload.end());
	f.push_back(0);
	put16(f, 4, static_cast<unsigned>(f.size()));
	f.back() = lidarframe_checksum(f.data(), f.size() - 1);
	return f;
}

struct point_fields {
	unsigned scan = 7, segm = 3, raw12 = 2550, step = 1667, raw16 = 0xBEEF, first_idx = 10;
	std::vector<std::pair<unsigned, unsigned>> pts = {{1234, 0x8001}, {0, 5}};
	size_t trailer = 10; // bytes between the last point and the checksum
	int count_adjust = 0; // added to the count field only
};

bytes point_frame(const point_fields &s)
{
	bytes p(14 + 4 * s.pts.size() + s.trailer, 0xA5);
	p[0] = 0x11; // byte 8, not interpreted
	put16(p, 1, s.scan);
	p[3] = static_cast<uint8_t>(s.segm);
	put16(p, 4, s.raw12);
	put16(p, 6, s.step);
	put16(p, 8, s.raw16);
	put16(p, 10, s.first_idx);
	put16(p, 12, static_cast<unsigned>(static_cast<int>(s.pts.size()) + s.count_adjust));
	for (size_t i = 0; i < s.pts.size(); i++) {
		put16(p, 14 + 4 * i, s.pts[i].first);
		put16(p, 16 + 4 * i, s.pts[i].second);
	}
	return frame(0x12, 0x32, p);
}

bytes point_frame_scan(unsigned scan)
{
	point_fields s;
	s.scan = scan;
	return point_frame(s);
}

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

using line = std::pair<bool, std::string>; // (on standard error, text)

const line SYNC = {false, "lidar sync header check failed, skip byte\n"};
const line BAD_LEN = {false, "lidar invalid payload length\n"};
const line BAD_SUM = {false, "lidar checksum failed, skip bytes\n"};
const line BAD_COUNT = {true, "invalid current points count, no enough data, skip bytes\n"};

class Parser : public ::testing::Test {
protected:
	std::unique_ptr<lidarframe_parser> p = std::make_unique<lidarframe_parser>();
	local_queue out;
	std::vector<line> log;

	void SetUp() override
	{
		lidarframe_init(p.get());
		p->log = [](void *arg, bool is_error, const char *text) {
			static_cast<std::vector<line> *>(arg)->emplace_back(is_error, text);
		};
		p->log_arg = &log;
	}
	void TearDown() override { clear(); }

	int feed(const bytes &b, uint64_t ts)
	{
		return lidarframe_feed(p.get(), b.data(), b.size(), ts, -45.0f, &out);
	}
	std::vector<lidar_segm *> segs()
	{
		std::vector<lidar_segm *> v;
		for (qnode *n = out.first; n; n = n->next)
			v.push_back(qrecord<lidar_segm>(n));
		return v;
	}
	std::vector<unsigned> scans()
	{
		std::vector<unsigned> v;
		for (lidar_segm *s : segs())
			v.push_back(s->scan);
		return v;
	}
	void clear()
	{
		while (lidar_segm *s = lq_pop<lidar_segm>(&out))
			rec_segm_free(s);
		log.clear();
	}
};

TEST_F(Parser, PointFrameFields)
{
	ASSERT_EQ(feed(point_frame({}), 1234567), 1);
	lidar_segm *s = segs().at(0);
	EXPECT_EQ(s->match_state, REC_UNMATCHED);
	EXPECT_EQ(s->ts_us, 1234567u);
	EXPECT_EQ(s->scan, 7u);
	EXPECT_EQ(s->segm, 3u);
	EXPECT_EQ(s->raw12_div100, 25u);
	EXPECT_EQ(s->step_arcsec, 600);
	EXPECT_EQ(s->raw16, 0xBEEFu);
	EXPECT_EQ(s->first_idx, 10u);
	EXPECT_EQ(s->start_arcsec, -162000 + 6000);
	ASSERT_EQ(s->count, 2u);
	EXPECT_EQ(s->pts[0].dist_mm, 1234u);
	EXPECT_EQ(s->pts[0].attr, 0x8001u);
	EXPECT_EQ(s->pts[1].dist_mm, 0u);
	EXPECT_EQ(s->pts[1].attr, 5u);
	EXPECT_TRUE(log.empty());
	EXPECT_EQ(lidarframe_pending(p.get()), 0u);
	clear();

	// The largest step and first index still fit the start angle.
	point_fields widest;
	widest.step = 65535;
	widest.first_idx = 65535;
	ASSERT_EQ(feed(point_frame(widest), 1), 1);
	EXPECT_EQ(segs().at(0)->step_arcsec, 23592);
	EXPECT_EQ(segs().at(0)->start_arcsec, -162000 + 23592 * 65535);
}

TEST_F(Parser, FrameChecks)
{
	point_fields no_points;
	no_points.pts.clear();
	no_points.trailer = 11; // length 33
	point_fields tight = {};
	tight.trailer = 9; // length 32 + 4n: one byte short
	point_fields count_too_big = {};
	count_too_big.count_adjust = 1;

	bytes short_len = {2, 2, 2, 2, 0, 8, 0x12, 0x32};
	bytes bad_sum = point_frame_scan(1);
	bad_sum[12] ^= 0x40;
	struct {
		const char *name;
		bytes data;
		std::vector<unsigned> scans; // of the segments produced
		std::vector<line> log;
	} cases[] = {
		{"no points, length 33", point_frame(no_points), {7}, {}},
		{"length 32 + 4n refused", point_frame(tight), {}, {BAD_COUNT}},
		{"count beyond the frame refused", point_frame(count_too_big), {}, {BAD_COUNT}},
		{"other op skipped by length",
		 cat({frame(0x02, 0x31, {0x01}), point_frame_scan(2)}),
		 {2},
		 {{false, "unsupported lidar op=0x02 cmd=0x31\n"}}},
		{"length 8: resync to the next frame",
		 cat({short_len, point_frame_scan(2)}),
		 {2},
		 {BAD_LEN}},
		{"bad checksum: the next frame still parsed",
		 cat({point_frame_scan(1), bad_sum, point_frame_scan(3)}),
		 {1, 3},
		 {BAD_SUM}},
		{"garbage between frames: one message",
		 cat({point_frame_scan(1), {0x55, 0x02, 0x02, 0x02, 0x00, 0x02, 0x77}, point_frame_scan(2)}),
		 {1, 2},
		 {SYNC}},
		{"a length beyond the longest frame is no frame",
		 cat({{2, 2, 2, 2, 0x20, 0x01, 0x12, 0x32}, point_frame_scan(2)}),
		 {2},
		 {BAD_LEN}},
		{"lost sync after a bad length is one resync",
		 cat({short_len, {0x13, 0x14}, point_frame_scan(2)}),
		 {2},
		 {BAD_LEN}},
		{"two losses, two messages",
		 cat({{0x01}, point_frame_scan(1), {0x01}, point_frame_scan(2)}),
		 {1, 2},
		 {SYNC, SYNC}},
	};
	for (const auto &c : cases) {
		feed(c.data, 5);
		EXPECT_EQ(scans(), c.scans) << c.name;
		EXPECT_EQ(log, c.log) << c.name;
		EXPECT_EQ(lidarframe_pending(p.get()), 0u) << c.name;
		clear();
	}
}

TEST_F(Parser, FrameCutAnywhereIsCompletedByTheNextReceive)
{
	bytes a = point_frame_scan(1), b = point_frame_scan(2), c = point_frame_scan(3);
	bytes stream = cat({a, b, c});
	for (size_t cut = 1; cut < stream.size(); cut++) {
		feed(bytes(stream.begin(), stream.begin() + static_cast<long>(cut)), 100);
		feed(bytes(stream.begin() + static_cast<long>(cut), stream.end()), 200);
		ASSERT_EQ(scans(), (std::vector<unsigned>{1, 2, 3})) << "cut at " << cut;
		EXPECT_TRUE(log.empty()) << "cut at " << cut;
		// A frame is stamped by the receive that brought its first byte.
		std::vector<uint64_t> want = {100, cut <= a.size() ? 200u : 100u,
					      cut <= a.size() + b.size() ? 200u : 100u};
		std::vector<uint64_t> got;
		for (lidar_segm *s : segs())
			got.push_back(s->ts_us);
		EXPECT_EQ(got, want) << "cut at " << cut;
		EXPECT_EQ(lidarframe_pending(p.get()), 0u);
		clear();
	}
}

TEST_F(Parser, ResyncSpanningReceivesIsReportedOnce)
{
	// The lost bytes end in a partial sync that the next receive disproves.
	EXPECT_EQ(feed(cat({point_frame_scan(1), {0x09, 0x08, 0x02, 0x02, 0x02}}), 1), 1);
	EXPECT_EQ(lidarframe_pending(p.get()), 3u);
	EXPECT_EQ(feed(cat({{0x07}, point_frame_scan(2)}), 2), 1);
	EXPECT_EQ(log, (std::vector<line>{SYNC}));
	EXPECT_EQ(segs().at(1)->ts_us, 2u);
}

TEST_F(Parser, LongFalseFrameDoesNotCostTheFramesInside)
{
	// A sync with a long length among dropped bytes does not hold the stream: each
	// good frame behind it is parsed by the receive that brings it.
	bytes fake = {2, 2, 2, 2, 0x04, 0x00, 0x12, 0x32};
	EXPECT_EQ(feed(cat({{0x01}, fake}), 1000), 0);
	for (unsigned i = 1; i <= 30; i++) {
		ASSERT_EQ(feed(point_frame_scan(i), 1000 + i), 1) << "frame " << i;
		EXPECT_EQ(segs().back()->ts_us, 1000 + i);
	}
	EXPECT_EQ(log, (std::vector<line>{SYNC}));
	EXPECT_EQ(lidarframe_pending(p.get()), 0u);
}

// Damaged frames among good ones: the damage costs the damaged frames only, each
// fault prints one line, and no good frame waits beyond the receive that brings it.
TEST_F(Parser, DamagedFramesCostOnlyThemselves)
{
	auto good = [](unsigned scan) { return point_frame_scan(scan); };
	// The checksum no longer matches; a payload byte changed.
	auto flipped = [](unsigned scan) {
		bytes f = point_frame_scan(scan);
		f[12] ^= 0x40;
		return f;
	};
	// Damaged, with a false sync and a length inside the body: the longest frame,
	// or one that no lidar frame can have.
	auto false_sync = [&](unsigned scan, unsigned claimed) {
		bytes f = flipped(scan);
		const bytes sync = {2, 2, 2, 2, static_cast<uint8_t>(claimed >> 8), static_cast<uint8_t>(claimed),
				    0x12, 0x32};
		std::copy(sync.begin(), sync.end(), f.begin() + 22);
		return f;
	};
	// The length field damaged as well, so the frame's own end is no frame's start.
	auto long_len = [&](unsigned scan) {
		bytes f = false_sync(scan, LIDARFRAME_MAX);
		f[5] += 5;
		return f;
	};
	struct {
		const char *name;
		std::vector<bytes> frames; // one receive each
		std::vector<unsigned> scans;
		size_t faults;
	} cases[] = {
		{"one damaged", {good(1), flipped(2), good(3), good(4)}, {1, 3, 4}, 1},
		{"one damaged with the longest false frame inside",
		 {good(1), false_sync(2, LIDARFRAME_MAX), good(3), good(4)}, {1, 3, 4}, 1},
		{"one damaged with a 16-bit false length inside",
		 {good(1), false_sync(2, 0xffff), good(3), good(4)}, {1, 3, 4}, 1},
		{"two damaged apart",
		 {good(1), false_sync(2, 0x1000), good(3), flipped(4), good(5)}, {1, 3, 5}, 2},
		{"two damaged adjacent",
		 {good(1), false_sync(2, 0x1000), false_sync(3, LIDARFRAME_MAX), good(4), good(5)}, {1, 4, 5}, 2},
		{"damaged first", {flipped(1), good(2), good(3)}, {2, 3}, 1},
		{"damaged length and a false sync inside", {good(1), long_len(2), good(3), good(4)}, {1, 3, 4}, 1},
	};
	const line fault = BAD_SUM;
	for (const auto &c : cases) {
		// Each frame in a receive of its own: every good frame comes out of its own
		// receive, stamped with it.
		for (size_t i = 0; i < c.frames.size(); i++) {
			size_t before = segs().size();
			feed(c.frames[i], 100 + i);
			bool is_good = lidarframe_checksum(c.frames[i].data(), c.frames[i].size() - 1) ==
				       c.frames[i].back();
			if (is_good) {
				ASSERT_EQ(segs().size(), before + 1) << c.name << ": frame " << i << " waits";
				EXPECT_EQ(segs().back()->ts_us, 100 + i) << c.name;
			}
		}
		EXPECT_EQ(scans(), c.scans) << c.name << ", one frame a receive";
		EXPECT_EQ(log, std::vector<line>(c.faults, fault)) << c.name << ", one frame a receive";
		EXPECT_EQ(lidarframe_pending(p.get()), 0u) << c.name;
		clear();

		// The whole stream in one receive.
		bytes all;
		for (const bytes &f : c.frames)
			all.insert(all.end(), f.begin(), f.end());
		feed(all, 7);
		EXPECT_EQ(scans(), c.scans) << c.name << ", one receive";
		EXPECT_EQ(log, std::vector<line>(c.faults, fault)) << c.name << ", one receive";
		EXPECT_EQ(lidarframe_pending(p.get()), 0u) << c.name;
		clear();
	}
}

TEST_F(Parser, LargeFrameInTinyReceivesKeepsItsFirstStamp)
{
	point_fields big;
	big.pts.assign(2000, {77, 1}); // 8033 bytes, close to the longest frame
	bytes f = point_frame(big);
	for (size_t i = 0; i < f.size(); i += 97)
		feed(bytes(f.begin() + static_cast<long>(i),
			   f.begin() + static_cast<long>(std::min(i + 97, f.size()))),
		     500 + i);
	ASSERT_EQ(segs().size(), 1u);
	EXPECT_EQ(segs()[0]->ts_us, 500u);
	EXPECT_EQ(segs()[0]->count, 2000u);
	EXPECT_EQ(segs()[0]->pts[1999].dist_mm, 77u);
	clear();
	// The same frame with a following one, in one call larger than a chunk.
	EXPECT_EQ(feed(cat({f, point_frame_scan(2)}), 9), 2);
	EXPECT_TRUE(log.empty());
}

TEST_F(Parser, ResetForgetsTheKeptTail)
{
	bytes f = point_frame_scan(1);
	feed(bytes(f.begin(), f.begin() + 20), 1);
	ASSERT_EQ(lidarframe_pending(p.get()), 20u);
	lidarframe_reset(p.get());
	EXPECT_EQ(lidarframe_pending(p.get()), 0u);
	// The rest of the old connection's frame is no frame on the new one.
	feed(cat({bytes(f.begin() + 20, f.end()), point_frame_scan(2)}), 2);
	EXPECT_EQ(scans(), (std::vector<unsigned>{2}));
	EXPECT_EQ(log, (std::vector<line>{SYNC}));
}

TEST(StreamOn, IsAValidFrame)
{
	EXPECT_EQ(lidarframe_checksum(LIDARFRAME_STREAM_ON, 9), 0x46);
	EXPECT_EQ(LIDARFRAME_STREAM_ON[5], LIDARFRAME_STREAM_ON_LEN);
}

} // namespace
