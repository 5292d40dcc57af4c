// Stream packets: CRC, wire layouts, writer-side builders and the incremental reader.
#include "stream/compbuf.h"
#include "stream/crc16.h"
#include "stream/pkt.h"
#include "stream/pkt_build.h"
#include "stream/pkt_reader.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// An event with its payload copied out, since the reader's pointers die on the next call.
struct ev_copy {
	pkt_event_type type;
	pkt_hdr hdr;
	bytes payload;
	size_t skipped;
	uint16_t crc_calc;
	std::string error;
};

std::vector<ev_copy> drain(pkt_reader *rd)
{
	std::vector<ev_copy> out;
	pkt_event ev;
	while (pkt_reader_next(rd, &ev) == 1) {
		ev_copy c{ev.type, ev.hdr, {}, ev.skipped, ev.crc_calc, ev.error ? ev.error : ""};
		if (ev.payload_len)
			c.payload.assign(ev.payload, ev.payload + ev.payload_len);
		out.push_back(std::move(c));
	}
	return out;
}

// Feeds everything, draining whenever the buffer is full, as a receive loop
// does. A skipped run split by a refill comes out as two events; they are
// merged here so that the cases can state the whole run.
std::vector<ev_copy> feed_all(pkt_reader *rd, const bytes &in)
{
	std::vector<ev_copy> out;
	size_t off = 0;
	do {
		off += pkt_reader_feed(rd, in.data() + off, in.size() - off);
		for (auto &e : drain(rd)) {
			if (e.type == PKT_EV_RESYNC && !out.empty() && out.back().type == PKT_EV_RESYNC)
				out.back().skipped += e.skipped;
			else
				out.push_back(std::move(e));
		}
	} while (off < in.size());
	return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// Little-endian writes at the documented offsets, independent of the module's codecs.
void put(bytes &b, size_t off, size_t size, uint64_t v)
{
	for (size_t i = 0; i < size; i++)
		b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

bytes raw_packet(uint8_t type, uint8_t msg, const bytes &payload)
{
	bytes out(PKT_HDR_SIZE);
	pkt_build_hdr(type, msg, payload.data(), static_cast<uint32_t>(payload.size()), out.data());
	out.insert(out.end(), payload.begin(), payload.end());
	return out;
}

enc_payload sample_enc(uint32_t pos)
{
	enc_payload e;
	e.report_real_us = 1700000000123456ull;
	e.steps_per_revolution = 51200;
	e.zero_msteps = -1234567;
	e.pos = pos;
	e.arcsec = -324000;
	e.step_real_us = -5;
	e.step_mono_us = 0x0123456789ABCDEFull;
	return e;
}

bytes enc_packet(uint32_t pos)
{
	enc_payload e = sample_enc(pos);
	bytes out(PKT_ENC_SIZE);
	pkt_build_enc(&e, out.data());
	return out;
}

ldr_hdr sample_ldr(uint16_t count)
{
	ldr_hdr h;
	h.ts_us = 1700000000654321ull;
	h.match_state = 2;
	h.arcsec = -12345;
	h.millisteps = 25600000;
	h.scan = 77;
	h.raw16 = 0xBEEF;
	h.raw12 = 2500;
	h.step_arcsec = 600;
	h.start_arcsec = -156000;
	h.first_idx = 10;
	h.segm = 21;
	h.count = count;
	return h;
}

std::vector<ldr_point> sample_ldr_points(size_t n)
{
	std::vector<ldr_point> pts(n);
	for (size_t i = 0; i < n; i++)
		pts[i] = {static_cast<uint32_t>(i * 37 % 5000), static_cast<uint32_t>(0xA0000000u + i)};
	return pts;
}

pts_hdr sample_pts(uint16_t count)
{
	pts_hdr h;
	h.ts_us = 1700000000999999ull;
	h.arcsec = 324000;
	h.scan = 7;
	h.segm = 3;
	h.count = count;
	return h;
}

std::vector<pts_point> sample_pts_points(size_t n)
{
	std::vector<pts_point> pts(n);
	for (size_t i = 0; i < n; i++)
		pts[i] = {static_cast<int32_t>(i) * 1000, -2000 - static_cast<int32_t>(i), 0, static_cast<uint32_t>(i + 5)};
	return pts;
}

// Builds a whole compressed packet (header then frame) with a shared compression buffer.
bytes ldr_packet(compbuf *cb, const ldr_hdr &h, const std::vector<ldr_point> &pts)
{
	bytes out(PKT_HDR_SIZE);
	const uint8_t *payload = nullptr;
	uint32_t len = 0;
	EXPECT_EQ(pkt_build_ldr(cb, &h, pts.data(), pts.size(), out.data(), &payload, &len), 0);
	out.insert(out.end(), payload, payload + len);
	return out;
}

bytes pts_packet(compbuf *cb, const pts_hdr &h, const std::vector<pts_point> &pts)
{
	bytes out(PKT_HDR_SIZE);
	const uint8_t *payload = nullptr;
	uint32_t len = 0;
	EXPECT_EQ(pkt_build_pts(cb, &h, pts.data(), pts.size(), out.data(), &payload, &len), 0);
	out.insert(out.end(), payload, payload + len);
	return out;
}

bytes zstd_frame(const bytes &content, bool declare_size)
{
	ZSTD_CCtx *c = ZSTD_createCCtx();
	ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
	bytes out(ZSTD_compressBound(content.size()));
	size_t rc = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
	ZSTD_freeCCtx(c);
	EXPECT_FALSE(ZSTD_isError(rc));
	out.resize(rc);
	return out;
}

class StreamReader : public ::testing::Test {
protected:
	void SetUp() override
	{
		rd.reset(pkt_reader_create());
		cb.reset(compbuf_create());
		ASSERT_TRUE(rd && cb);
	}
	pkt_reader_ptr rd;
	compbuf_ptr cb;
};

// ---------------------------------------------------------------------------

TEST(Crc16, CheckValues)
{
	struct {
		const char *name;
		bytes in;
		uint16_t want;
	} cases[] = {
		{"check string", bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x4B37},
		{"empty", {}, 0xFFFF},
		{"len 0", {0x00, 0x00, 0x00, 0x00}, 0x2400},
		{"len 40", {0x28, 0x00, 0x00, 0x00}, 0x8409},
	};
	for (const auto &c : cases)
		EXPECT_EQ(crc16(c.in.data(), c.in.size()), c.want) << c.name;
}

TEST(Crc16, TableMatchesBitwiseDefinition)
{
	// A wrong table entry only shows on packets that happen to hit it; compare
	// every entry against the shift-and-xor definition instead.
	for (unsigned i = 0; i < 256; i++) {
		uint16_t c = static_cast<uint16_t>(i);
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
		ASSERT_EQ(CRC16_TABLE[i], c) << "entry " << i;
	}
	// Pieces chain: the camera packet's CRC is built over three separate parts.
	const uint8_t s[] = "123456789";
	EXPECT_EQ(crc16_update(crc16(s, 4), s + 4, 5), 0x4B37);
}

// The builders' bytes at the documented offsets, written here without the module's codecs.
TEST(PktLayout, EncPacketBytes)
{
	bytes got = enc_packet(1234);
	bytes want(PKT_ENC_SIZE);
	put(want, 0, 2, 0xFECA);
	put(want, 2, 1, 0x01);
	put(want, 3, 1, 'E');
	put(want, 8, 4, 40);
	const size_t p = PKT_HDR_SIZE;
	put(want, p + 0, 8, 1700000000123456ull);
	put(want, p + 8, 4, 51200);
	put(want, p + 12, 4, static_cast<uint32_t>(-1234567));
	put(want, p + 16, 4, 1234);
	put(want, p + 20, 4, static_cast<uint32_t>(-324000));
	put(want, p + 24, 8, static_cast<uint64_t>(-5));
	put(want, p + 32, 8, 0x0123456789ABCDEFull);
	// The CRC covers len and the payload, not bytes 0-7.
	put(want, 6, 2, crc16(want.data() + 8, 4 + 40));
	EXPECT_EQ(got, want);
	EXPECT_EQ(got[0], 0xCA);
	EXPECT_EQ(got[1], 0xFE);
}

TEST(PktLayout, SubHeaderBytes)
{
	bytes ldr(LDR_HDR_SIZE), img(IMG_HDR_SIZE), pts(PTS_HDR_SIZE);
	ldr_hdr lh = sample_ldr(300);
	pkt_ldr_hdr_encode(&lh, ldr.data());
	img_hdr ih;
	ih.ts_us = 0x1122334455667788ull;
	ih.match_state = 2;
	ih.arcsec = -1;
	ih.millisteps = 7000;
	ih.width = 1920;
	ih.height = 1080;
	ih.size = 0xA1B2C3;
	pkt_img_hdr_encode(&ih, img.data());
	pts_hdr ph = sample_pts(65535);
	pkt_pts_hdr_encode(&ph, pts.data());

	bytes wl(LDR_HDR_SIZE);
	put(wl, 0, 8, 1700000000654321ull);
	put(wl, 8, 2, 2);
	put(wl, 12, 4, static_cast<uint32_t>(-12345));
	put(wl, 16, 4, 25600000);
	put(wl, 20, 4, 77);
	put(wl, 24, 4, 0xBEEF);
	put(wl, 28, 4, 2500);
	put(wl, 32, 4, 600);
	put(wl, 36, 4, static_cast<uint32_t>(-156000));
	put(wl, 40, 4, 10);
	put(wl, 44, 2, 21);
	put(wl, 46, 2, 300);
	EXPECT_EQ(ldr, wl);

	bytes wi(IMG_HDR_SIZE);
	put(wi, 0, 8, 0x1122334455667788ull);
	put(wi, 8, 2, 2);
	put(wi, 12, 4, 0xFFFFFFFFu);
	put(wi, 16, 4, 7000);
	put(wi, 20, 2, 1920);
	put(wi, 22, 2, 1080);
	put(wi, 24, 2, 1);
	put(wi, 28, 4, 0xA1B2C3);
	EXPECT_EQ(img, wi);

	bytes wp(PTS_HDR_SIZE);
	put(wp, 0, 8, 1700000000999999ull);
	put(wp, 8, 4, 324000);
	put(wp, 12, 4, 7);
	put(wp, 16, 2, 3);
	put(wp, 18, 2, 1);
	put(wp, 22, 2, 65535);
	EXPECT_EQ(pts, wp);

	bytes pt(LDR_POINT_SIZE + PTS_POINT_SIZE), wpt(LDR_POINT_SIZE + PTS_POINT_SIZE);
	ldr_point lp{4000000000u, 0x01020304};
	pts_point pp{-1, 2, -3, 0xDEADBEEF};
	pkt_ldr_point_encode(&lp, pt.data());
	pkt_pts_point_encode(&pp, pt.data() + LDR_POINT_SIZE);
	put(wpt, 0, 4, 4000000000u);
	put(wpt, 4, 4, 0x01020304);
	put(wpt, 8, 4, 0xFFFFFFFFu);
	put(wpt, 12, 4, 2);
	put(wpt, 16, 4, 0xFFFFFFFDu);
	put(wpt, 20, 4, 0xDEADBEEF);
	EXPECT_EQ(pt, wpt);
}

// Payloads whose lengths disagree with their own headers are refused, never read past.
TEST(PktLayout, DecodersRefuseInconsistentLengths)
{
	bytes ldr(LDR_HDR_SIZE + 2 * LDR_POINT_SIZE);
	put(ldr, 46, 2, 2);
	bytes pts(PTS_HDR_SIZE + 3 * PTS_POINT_SIZE);
	put(pts, 22, 2, 3);
	bytes img(IMG_HDR_SIZE + 5);
	put(img, 28, 4, 5);
	bytes img_huge(IMG_HDR_SIZE);
	put(img_huge, 28, 4, 0xFFFFFFFFu); // a sum 32 + size would wrap here

	ldr_hdr lh;
	pts_hdr ph;
	img_hdr ih;
	enc_payload e;
	pkt_hdr h;
	const uint8_t *jpeg = nullptr;
	EXPECT_EQ(pkt_ldr_decode(ldr.data(), ldr.size(), &lh), 0);
	EXPECT_EQ(pkt_ldr_decode(ldr.data(), ldr.size() - 1, &lh), -EINVAL);
	EXPECT_EQ(pkt_ldr_decode(ldr.data(), LDR_HDR_SIZE - 1, &lh), -EINVAL);
	EXPECT_EQ(pkt_pts_decode(pts.data(), pts.size(), &ph), 0);
	EXPECT_EQ(pkt_pts_decode(pts.data(), pts.size() - PTS_POINT_SIZE, &ph), -EINVAL);
	EXPECT_EQ(pkt_pts_decode(pts.data(), 3, &ph), -EINVAL);
	EXPECT_EQ(pkt_img_decode(img.data(), img.size(), &ih, &jpeg), 0);
	EXPECT_EQ(jpeg, img.data() + IMG_HDR_SIZE);
	EXPECT_EQ(pkt_img_decode(img.data(), img.size() - 1, &ih, &jpeg), -EINVAL);
	EXPECT_EQ(pkt_img_decode(img_huge.data(), img_huge.size(), &ih, &jpeg), -EINVAL);
	EXPECT_EQ(pkt_enc_decode(ldr.data(), ENC_PAYLOAD_SIZE - 1, &e), -EINVAL);
	EXPECT_EQ(pkt_hdr_decode(ldr.data(), PKT_HDR_SIZE - 1, &h), -EINVAL);

	ldr_point lp;
	pts_point pp;
	EXPECT_EQ(pkt_ldr_point_at(ldr.data(), ldr.size(), 1, &lp), 0);
	EXPECT_EQ(pkt_ldr_point_at(ldr.data(), ldr.size(), 2, &lp), -EINVAL);
	EXPECT_EQ(pkt_ldr_point_at(ldr.data(), 10, 0, &lp), -EINVAL);
	EXPECT_EQ(pkt_pts_point_at(pts.data(), pts.size(), 2, &pp), 0);
	EXPECT_EQ(pkt_pts_point_at(pts.data(), pts.size() - 1, 2, &pp), -EINVAL);
	EXPECT_EQ(pkt_pts_point_at(pts.data(), pts.size(), SIZE_MAX, &pp), -EINVAL);
}

TEST(Compbuf, ChunkRefusesWhatDoesNotFitAndAppendsNothing)
{
	compbuf_ptr cb(compbuf_create());
	ASSERT_TRUE(cb);
	bytes big(COMPBUF_INPUT_CAP - 10, 0x55);
	ASSERT_EQ(compbuf_chunk(cb.get(), big.data(), static_cast<uint32_t>(big.size())), 0);
	EXPECT_EQ(compbuf_chunk(cb.get(), big.data(), 11), COMPBUF_E2BIG);
	EXPECT_EQ(compbuf_fill(cb.get()), COMPBUF_INPUT_CAP - 10);
	// A length near 2^32 must not wrap the room check.
	EXPECT_EQ(compbuf_chunk(cb.get(), big.data(), UINT32_MAX), COMPBUF_E2BIG);
	EXPECT_EQ(compbuf_chunk(cb.get(), big.data(), 10), 0);
	EXPECT_EQ(compbuf_fill(cb.get()), COMPBUF_INPUT_CAP);

	// A full input still compresses, and the frame declares its size.
	const uint8_t *out = nullptr;
	uint32_t out_len = 0;
	ASSERT_EQ(compbuf_finish(cb.get(), &out, &out_len), 0);
	EXPECT_EQ(ZSTD_getFrameContentSize(out, out_len), COMPBUF_INPUT_CAP);
	compbuf_destory(nullptr);
}

// The writer never sends a truncated payload: a failed build yields the len-0 packet.
TEST(PktBuild, FailedCompressedBuildGivesEmptyPacket)
{
	compbuf_ptr cb(compbuf_create());
	ASSERT_TRUE(cb);
	struct {
		const char *name;
		uint16_t count;
		size_t npts;
		int want;
	} cases[] = {
		{"payload beyond the input area", 31999, 31999, COMPBUF_E2BIG},
		{"points disagree with count", 5, 4, -EINVAL},
	};
	for (const auto &c : cases) {
		pts_hdr h = sample_pts(c.count);
		auto pts = sample_pts_points(c.npts);
		uint8_t hdr[PKT_HDR_SIZE];
		static const uint8_t stale = 0;
		const uint8_t *payload = &stale;
		uint32_t len = 99;
		EXPECT_EQ(pkt_build_pts(cb.get(), &h, pts.data(), pts.size(), hdr, &payload, &len), c.want) << c.name;
		EXPECT_EQ(payload, nullptr) << c.name;
		EXPECT_EQ(len, 0u) << c.name;
		bytes want = {0xCA, 0xFE, 0x82, 'P', 0, 0, 0x00, 0x24, 0, 0, 0, 0};
		EXPECT_EQ(bytes(hdr, hdr + PKT_HDR_SIZE), want) << c.name;
	}
	// The largest segment that fits still goes out whole.
	pts_hdr h = sample_pts(31998);
	auto pts = sample_pts_points(31998);
	bytes pkt = pts_packet(cb.get(), h, pts);
	EXPECT_GT(pkt.size(), PKT_HDR_SIZE);
}

TEST(PktBuild, ImgSizeFollowsJpegAndLenCannotWrap)
{
	img_hdr h;
	h.size = 12345; // stale: the bytes sent decide
	bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 0xFF, 0xD9};
	uint8_t hdr[PKT_HDR_SIZE], ih[IMG_HDR_SIZE];
	ASSERT_EQ(pkt_build_img(&h, jpeg.data(), static_cast<uint32_t>(jpeg.size()), hdr, ih), 0);
	pkt_hdr ph;
	ASSERT_EQ(pkt_hdr_decode(hdr, sizeof(hdr), &ph), 0);
	EXPECT_EQ(ph.len, IMG_HDR_SIZE + jpeg.size());
	bytes payload = cat({bytes(ih, ih + IMG_HDR_SIZE), jpeg});
	img_hdr got;
	EXPECT_EQ(pkt_img_decode(payload.data(), payload.size(), &got, nullptr), 0);
	EXPECT_EQ(got.size, jpeg.size());
	EXPECT_EQ(ph.crc, pkt_crc(payload.data(), static_cast<uint32_t>(payload.size())));

	EXPECT_EQ(pkt_build_img(&h, jpeg.data(), UINT32_MAX - 31, hdr, ih), -EINVAL);
}

// ---------------------------------------------------------------------------

TEST_F(StreamReader, RoundTripAllKinds)
{
	// Two packets of each compressed kind share one compression buffer, as an
	// output thread does: the second must not carry anything of the first.
	ldr_hdr l1 = sample_ldr(700), l2 = sample_ldr(3);
	l2.segm = 0;
	auto l1p = sample_ldr_points(700), l2p = sample_ldr_points(3);
	pts_hdr p1 = sample_pts(500), p2 = sample_pts(0);
	auto p1p = sample_pts_points(500);
	img_hdr ih;
	ih.ts_us = 99;
	ih.match_state = 2;
	ih.arcsec = 648000;
	ih.millisteps = 1;
	ih.width = 640;
	ih.height = 480;
	bytes jpeg(5000);
	for (size_t i = 0; i < jpeg.size(); i++)
		jpeg[i] = static_cast<uint8_t>(i * 7);
	uint8_t ihdr[PKT_HDR_SIZE], iimg[IMG_HDR_SIZE];
	ASSERT_EQ(pkt_build_img(&ih, jpeg.data(), static_cast<uint32_t>(jpeg.size()), ihdr, iimg), 0);

	bytes stream = cat({enc_packet(4321), ldr_packet(cb.get(), l1, l1p), ldr_packet(cb.get(), l2, l2p),
			    bytes(ihdr, ihdr + PKT_HDR_SIZE), bytes(iimg, iimg + IMG_HDR_SIZE), jpeg,
			    pts_packet(cb.get(), p1, p1p), pts_packet(cb.get(), p2, {})});
	auto evs = feed_all(rd.get(), stream);
	ASSERT_EQ(evs.size(), 6u);
	for (const auto &e : evs)
		ASSERT_EQ(e.type, PKT_EV_PACKET);

	EXPECT_EQ(evs[0].hdr.type, PKT_TYPE_ENC);
	EXPECT_EQ(evs[0].hdr.msg, 'E');
	EXPECT_EQ(evs[0].hdr.len, 40u);
	enc_payload e;
	ASSERT_EQ(pkt_enc_decode(evs[0].payload.data(), evs[0].payload.size(), &e), 0);
	enc_payload we = sample_enc(4321);
	EXPECT_EQ(e.report_real_us, we.report_real_us);
	EXPECT_EQ(e.steps_per_revolution, we.steps_per_revolution);
	EXPECT_EQ(e.zero_msteps, we.zero_msteps);
	EXPECT_EQ(e.pos, 4321u);
	EXPECT_EQ(e.arcsec, we.arcsec);
	EXPECT_EQ(e.step_real_us, we.step_real_us);
	EXPECT_EQ(e.step_mono_us, we.step_mono_us);

	struct ldr_case {
		const ev_copy &ev;
		const ldr_hdr &h;
		const std::vector<ldr_point> &pts;
	} lcases[] = {{evs[1], l1, l1p}, {evs[2], l2, l2p}};
	for (const auto &c : lcases) {
		EXPECT_EQ(c.ev.hdr.type, PKT_TYPE_LDR);
		EXPECT_EQ(c.ev.hdr.msg, 'L');
		ldr_hdr got;
		ASSERT_EQ(pkt_ldr_decode(c.ev.payload.data(), c.ev.payload.size(), &got), 0);
		EXPECT_EQ(got.ts_us, c.h.ts_us);
		EXPECT_EQ(got.match_state, c.h.match_state);
		EXPECT_EQ(got.arcsec, c.h.arcsec);
		EXPECT_EQ(got.millisteps, c.h.millisteps);
		EXPECT_EQ(got.scan, c.h.scan);
		EXPECT_EQ(got.raw16, c.h.raw16);
		EXPECT_EQ(got.raw12, c.h.raw12);
		EXPECT_EQ(got.step_arcsec, c.h.step_arcsec);
		EXPECT_EQ(got.start_arcsec, c.h.start_arcsec);
		EXPECT_EQ(got.first_idx, c.h.first_idx);
		EXPECT_EQ(got.segm, c.h.segm);
		ASSERT_EQ(got.count, c.pts.size());
		for (size_t i = 0; i < c.pts.size(); i++) {
			ldr_point pt;
			ASSERT_EQ(pkt_ldr_point_at(c.ev.payload.data(), c.ev.payload.size(), i, &pt), 0);
			ASSERT_EQ(pt.dist_mm, c.pts[i].dist_mm) << i;
			ASSERT_EQ(pt.attr, c.pts[i].attr) << i;
		}
	}

	EXPECT_EQ(evs[3].hdr.type, PKT_TYPE_IMG);
	EXPECT_EQ(evs[3].hdr.msg, 'V');
	EXPECT_EQ(evs[3].hdr.len, IMG_HDR_SIZE + jpeg.size());
	img_hdr gi;
	const uint8_t *gj = nullptr;
	ASSERT_EQ(pkt_img_decode(evs[3].payload.data(), evs[3].payload.size(), &gi, &gj), 0);
	EXPECT_EQ(gi.ts_us, 99u);
	EXPECT_EQ(gi.match_state, 2);
	EXPECT_EQ(gi.arcsec, 648000);
	EXPECT_EQ(gi.millisteps, 1);
	EXPECT_EQ(gi.width, 640);
	EXPECT_EQ(gi.height, 480);
	EXPECT_EQ(gi.format, 1);
	EXPECT_EQ(bytes(gj, gj + gi.size), jpeg);

	struct pts_case {
		const ev_copy &ev;
		const pts_hdr &h;
		std::vector<pts_point> pts;
	} pcases[] = {{evs[4], p1, p1p}, {evs[5], p2, {}}};
	for (const auto &c : pcases) {
		EXPECT_EQ(c.ev.hdr.type, PKT_TYPE_PTS);
		EXPECT_EQ(c.ev.hdr.msg, 'P');
		pts_hdr got;
		ASSERT_EQ(pkt_pts_decode(c.ev.payload.data(), c.ev.payload.size(), &got), 0);
		EXPECT_EQ(got.ts_us, c.h.ts_us);
		EXPECT_EQ(got.arcsec, c.h.arcsec);
		EXPECT_EQ(got.scan, c.h.scan);
		EXPECT_EQ(got.segm, c.h.segm);
		EXPECT_EQ(got.format, 1);
		ASSERT_EQ(got.count, c.pts.size());
		for (size_t i = 0; i < c.pts.size(); i++) {
			pts_point pt;
			ASSERT_EQ(pkt_pts_point_at(c.ev.payload.data(), c.ev.payload.size(), i, &pt), 0);
			ASSERT_EQ(pt.x, c.pts[i].x) << i;
			ASSERT_EQ(pt.y, c.pts[i].y) << i;
			ASSERT_EQ(pt.z, c.pts[i].z) << i;
			ASSERT_EQ(pt.attr, c.pts[i].attr) << i;
		}
	}
	// count 0: the frame holds the 24-byte header alone.
	EXPECT_EQ(evs[5].payload.size(), PTS_HDR_SIZE);
}

TEST_F(StreamReader, ResyncsAfterGarbage)
{
	// A stream joined mid-packet: the tail of a packet, with a lone 0xCA that
	// is not followed by 0xFE, then whole packets.
	bytes tail = enc_packet(1);
	tail.erase(tail.begin(), tail.begin() + 5);
	tail.push_back(0xCA);
	bytes stream = cat({tail, enc_packet(2), enc_packet(3)});
	auto evs = feed_all(rd.get(), stream);
	ASSERT_EQ(evs.size(), 3u);
	EXPECT_EQ(evs[0].type, PKT_EV_RESYNC);
	EXPECT_EQ(evs[0].skipped, tail.size());
	enc_payload e;
	for (int i = 1; i < 3; i++) {
		ASSERT_EQ(evs[i].type, PKT_EV_PACKET);
		ASSERT_EQ(pkt_enc_decode(evs[i].payload.data(), evs[i].payload.size(), &e), 0);
		EXPECT_EQ(e.pos, static_cast<uint32_t>(i + 1));
	}
}

TEST_F(StreamReader, FewerThanHeaderBytesWaitUnexamined)
{
	// Garbage shorter than a header is held: it may be the start of a sync.
	bytes junk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xCA};
	EXPECT_EQ(pkt_reader_feed(rd.get(), junk.data(), junk.size()), junk.size());
	EXPECT_TRUE(drain(rd.get()).empty());
	// Completing it skips exactly the junk, including the lone 0xCA.
	auto evs = feed_all(rd.get(), enc_packet(9));
	ASSERT_EQ(evs.size(), 2u);
	EXPECT_EQ(evs[0].type, PKT_EV_RESYNC);
	EXPECT_EQ(evs[0].skipped, junk.size());
	EXPECT_EQ(evs[1].type, PKT_EV_PACKET);
}

TEST_F(StreamReader, SplitPacketIsTakenWhenItsLastByteArrives)
{
	ldr_hdr h = sample_ldr(50);
	bytes pkt = ldr_packet(cb.get(), h, sample_ldr_points(50));
	for (size_t i = 0; i + 1 < pkt.size(); i++) {
		ASSERT_EQ(pkt_reader_feed(rd.get(), &pkt[i], 1), 1u);
		ASSERT_TRUE(drain(rd.get()).empty()) << "after byte " << i;
	}
	// Direct receive into the reader's space, as the viewer does.
	size_t room = 0;
	uint8_t *dst = pkt_reader_space(rd.get(), &room);
	ASSERT_GE(room, 1u);
	*dst = pkt.back();
	ASSERT_EQ(pkt_reader_commit(rd.get(), 1), 0);
	auto evs = drain(rd.get());
	ASSERT_EQ(evs.size(), 1u);
	EXPECT_EQ(evs[0].type, PKT_EV_PACKET);
	ldr_hdr got;
	EXPECT_EQ(pkt_ldr_decode(evs[0].payload.data(), evs[0].payload.size(), &got), 0);
	EXPECT_EQ(got.count, 50);
	EXPECT_EQ(pkt_reader_commit(rd.get(), PKT_READER_CAP + 1), -EINVAL);
}

TEST_F(StreamReader, BadCrcDropsExactlyOnePacket)
{
	bytes bad = enc_packet(2);
	bad[PKT_HDR_SIZE + 17] ^= 0x01;
	pkt_hdr sent;
	ASSERT_EQ(pkt_hdr_decode(bad.data(), bad.size(), &sent), 0);
	auto evs = feed_all(rd.get(), cat({enc_packet(1), bad, enc_packet(3)}));
	ASSERT_EQ(evs.size(), 3u);
	EXPECT_EQ(evs[0].type, PKT_EV_PACKET);
	EXPECT_EQ(evs[1].type, PKT_EV_CRC);
	EXPECT_EQ(evs[1].hdr.crc, sent.crc);
	EXPECT_EQ(evs[1].crc_calc, crc16(bad.data() + 8, 4 + ENC_PAYLOAD_SIZE));
	EXPECT_NE(evs[1].crc_calc, sent.crc);
	EXPECT_EQ(evs[2].type, PKT_EV_PACKET);
	enc_payload e;
	ASSERT_EQ(pkt_enc_decode(evs[2].payload.data(), evs[2].payload.size(), &e), 0);
	EXPECT_EQ(e.pos, 3u);
}

TEST_F(StreamReader, FalseSyncInsidePayloadCostsWhatItSpans)
{
	// A false packet starting inside a payload swallows everything its len
	// covers, then the first true packet after it is taken.
	bytes false_sync = {0xCA, 0xFE, 0x01, 'E', 0, 0, 0x12, 0x34, 100, 0, 0, 0};
	bytes stream = cat({false_sync, enc_packet(1), enc_packet(2), enc_packet(3)});
	auto evs = feed_all(rd.get(), stream);
	// 100 payload bytes end 4 bytes before the end of packet 2 (52 + 48).
	ASSERT_EQ(evs.size(), 3u);
	EXPECT_EQ(evs[0].type, PKT_EV_CRC);
	EXPECT_EQ(evs[1].type, PKT_EV_RESYNC);
	EXPECT_EQ(evs[1].skipped, 2 * PKT_ENC_SIZE - 100);
	ASSERT_EQ(evs[2].type, PKT_EV_PACKET);
	enc_payload e;
	ASSERT_EQ(pkt_enc_decode(evs[2].payload.data(), evs[2].payload.size(), &e), 0);
	EXPECT_EQ(e.pos, 3u);
}

TEST_F(StreamReader, LenZeroPackets)
{
	// The writer's packet after a failed compression, and an uncompressed one.
	auto evs = feed_all(rd.get(), cat({raw_packet(PKT_TYPE_LDR, 'L', {}), raw_packet(0x01, 'X', {}),
					   enc_packet(5)}));
	ASSERT_EQ(evs.size(), 3u);
	EXPECT_EQ(evs[0].type, PKT_EV_NOT_ZSTD);
	EXPECT_EQ(evs[0].hdr.crc, 0x2400);
	EXPECT_EQ(evs[1].type, PKT_EV_PACKET);
	EXPECT_EQ(evs[1].hdr.msg, 'X');
	EXPECT_TRUE(evs[1].payload.empty());
	EXPECT_EQ(evs[2].type, PKT_EV_PACKET);
}

TEST_F(StreamReader, OversizedLenDoesNotStall)
{
	// len values no buffer can hold; 0xFFFFFFF4 is the one for which 12 + len
	// wraps to 0 in 32-bit arithmetic and would look complete.
	for (uint32_t len : {0xFFFFFFF4u, 0xFFFFFFFFu, static_cast<uint32_t>(PKT_READER_CAP - PKT_HDR_SIZE + 1)}) {
		bytes bogus = {0xCA, 0xFE, 0x81, 'L', 0, 0, 0, 0, 0, 0, 0, 0};
		put(bogus, 8, 4, len);
		auto evs = feed_all(rd.get(), cat({bogus, enc_packet(7)}));
		ASSERT_EQ(evs.size(), 3u) << len;
		EXPECT_EQ(evs[0].type, PKT_EV_OVERSIZE) << len;
		EXPECT_EQ(evs[0].hdr.len, len);
		EXPECT_EQ(evs[1].type, PKT_EV_RESYNC) << len;
		EXPECT_EQ(evs[1].skipped, bogus.size() - 1) << len;
		EXPECT_EQ(evs[2].type, PKT_EV_PACKET) << len;
	}
}

TEST(StreamReaderSmall, FullBufferNeverStalls)
{
	// A 200-byte reader: a sync whose packet would need 12 + 189 bytes is
	// dropped; one needing exactly 200 fills the buffer and is taken; a stream
	// far longer than the buffer passes through a feed-drain loop.
	pkt_reader_ptr rd(pkt_reader_create(200));
	ASSERT_TRUE(rd);
	EXPECT_EQ(pkt_reader_create(PKT_HDR_SIZE - 1), nullptr);

	bytes too_big = {0xCA, 0xFE, 0x01, 'Z', 0, 0, 0, 0, 189, 0, 0, 0};
	bytes fits = raw_packet(0x01, 'Z', bytes(188, 0xAB));
	bytes stream = cat({too_big, bytes(250, 0x00), fits});
	for (int i = 0; i < 20; i++)
		stream = cat({stream, enc_packet(static_cast<uint32_t>(i))});
	auto evs = feed_all(rd.get(), stream);

	ASSERT_GE(evs.size(), 3u);
	EXPECT_EQ(evs[0].type, PKT_EV_OVERSIZE);
	EXPECT_EQ(evs[1].type, PKT_EV_RESYNC);
	EXPECT_EQ(evs[1].skipped, too_big.size() - 1 + 250);
	ASSERT_EQ(evs[2].type, PKT_EV_PACKET);
	EXPECT_EQ(evs[2].payload, bytes(188, 0xAB));
	ASSERT_EQ(evs.size(), 23u);
	for (size_t i = 3; i < evs.size(); i++)
		EXPECT_EQ(evs[i].type, PKT_EV_PACKET);
}

TEST_F(StreamReader, CompressedPayloadChecks)
{
	bytes content(PKT_PAYLOAD_MAX + 1, 0);
	bytes at_limit(PKT_PAYLOAD_MAX, 0x11);
	// Keep the frame header (magic and declared size) and give the first block
	// the reserved block type.
	bytes corrupt = zstd_frame(bytes(1000, 0x22), true);
	uint8_t fhd = corrupt[4];
	const size_t fcs_size[] = {static_cast<size_t>((fhd & 0x20) ? 1 : 0), 2, 4, 8};
	const size_t did_size[] = {0, 1, 2, 4};
	size_t fh = 5 + ((fhd & 0x20) ? 0 : 1) + did_size[fhd & 3] + fcs_size[fhd >> 6];
	ASSERT_LT(fh, corrupt.size());
	corrupt[fh] |= 0x06;
	bytes trailing = cat({zstd_frame(bytes(10, 1), true), zstd_frame(bytes(10, 2), true)});

	struct {
		const char *name;
		bytes payload;
		pkt_event_type want;
		const char *error;
	} cases[] = {
		{"content size above the payload limit", zstd_frame(content, true), PKT_EV_DECOMP, PKT_ERR_TOO_LARGE},
		{"frame without content size", zstd_frame(bytes(100, 3), false), PKT_EV_NOT_ZSTD, nullptr},
		{"not a zstd frame", bytes(64, 0x42), PKT_EV_NOT_ZSTD, nullptr},
		{"truncated frame header", bytes{0x28, 0xB5, 0x2F, 0xFD}, PKT_EV_NOT_ZSTD, nullptr},
		{"skippable frame", bytes{0x50, 0x2A, 0x4D, 0x18, 0, 0, 0, 0}, PKT_EV_NOT_ZSTD, nullptr},
		{"corrupted blocks", corrupt, PKT_EV_DECOMP, ""},
		{"more data than declared", trailing, PKT_EV_DECOMP, ""},
		{"content size at the limit", zstd_frame(at_limit, true), PKT_EV_PACKET, nullptr},
	};
	for (const auto &c : cases) {
		auto evs = feed_all(rd.get(), cat({raw_packet(PKT_TYPE_LDR, 'L', c.payload), enc_packet(1)}));
		ASSERT_EQ(evs.size(), 2u) << c.name;
		EXPECT_EQ(evs[0].type, c.want) << c.name;
		if (c.error && *c.error) {
			EXPECT_EQ(evs[0].error, c.error) << c.name;
		} else if (c.error) {
			EXPECT_FALSE(evs[0].error.empty()) << c.name;
		}
		EXPECT_EQ(evs[1].type, PKT_EV_PACKET) << c.name;
	}
	EXPECT_STREQ(PKT_ERR_TOO_LARGE, "Frame requires too much memory for decoding");
}

TEST_F(StreamReader, SingleByteCorruptionNeverCrashes)
{
	// Every byte of a small compressed packet flipped in turn: whatever the
	// reader makes of it, it reads nothing out of bounds and the stream goes on.
	ldr_hdr h = sample_ldr(4);
	bytes good = ldr_packet(cb.get(), h, sample_ldr_points(4));
	bytes next = enc_packet(8);
	for (size_t i = 0; i < good.size(); i++) {
		for (uint8_t flip : {0x01, 0x80, 0xFF}) {
			bytes bad = good;
			bad[i] ^= flip;
			for (const auto &e : feed_all(rd.get(), cat({bad, next}))) {
				if (e.type != PKT_EV_PACKET)
					continue;
				// Bytes 0-7 are outside the CRC: a packet may come out with the
				// zstd bit cleared, and then its decoder must refuse it.
				ldr_hdr got;
				(void)pkt_ldr_decode(e.payload.data(), e.payload.size(), &got);
			}
		}
	}
	// A corrupted len may still hold bytes back; once a buffer's worth has
	// passed, the reader takes clean packets again.
	auto evs = feed_all(rd.get(), cat({bytes(PKT_READER_CAP, 0), enc_packet(9)}));
	ASSERT_FALSE(evs.empty());
	ASSERT_EQ(evs.back().type, PKT_EV_PACKET);
	enc_payload e;
	ASSERT_EQ(pkt_enc_decode(evs.back().payload.data(), evs.back().payload.size(), &e), 0);
	EXPECT_EQ(e.pos, 9u);
}

} // namespace
