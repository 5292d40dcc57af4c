// Stream packets built from the pipeline records, checked byte by byte against the
// layout written out independently here.
#include "output.h"

#include "headangle.h"
#include "stream/crc16.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Little-endian writer for the expected images.
struct le_out {
	// Bytes in the order they were written; each writer appends to the end and returns the writer,
	// so calls chain.
	bytes b;
	le_out &u8(uint8_t v)
	{
		b.push_back(v);
		return *this;
	}
	// Wider values are built from narrower ones low half first, so every width comes out
	// little-endian: u16(0x0028) appends 0x28 then 0x00.
	le_out &u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
	le_out &u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
	le_out &u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
	// Signed values travel as their two's-complement bits, so i32(-1) appends FF FF FF FF.
	le_out &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
	le_out &i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
};

// The 12-byte header of a packet whose payload, as sent, is `payload`.
bytes header_for(uint8_t type, uint8_t msg, const bytes &payload)
{
	le_out len;
	len.u32(static_cast<uint32_t>(payload.size()));
	// The CRC covers the 4-byte little-endian length followed by the payload; the magic, type and
	// message bytes are outside it.
	bytes crc_in = len.b;
	crc_in.insert(crc_in.end(), payload.begin(), payload.end());
	le_out h;
	// Layout: magic CA FE, type, message, a zero u16, the CRC u16, then the u32 length, 12 bytes
	// in all.
	h.u8(0xCA).u8(0xFE).u8(type).u8(msg).u16(0).u16(crc16(crc_in.data(), crc_in.size())).u32(
		static_cast<uint32_t>(payload.size()));
	return h.b;
}

bytes decompress(const uint8_t *p, size_t n)
{
	// Only frames that record their content size can be checked; on an unknown size or an error an
	// empty vector is returned, so the caller's comparison fails instead of decoding into a
	// guessed buffer.
	unsigned long long size = ZSTD_getFrameContentSize(p, n);
	EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN) << "the frame declares its size";
	EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
	if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR)
		return {};
	bytes out(size);
	size_t r = ZSTD_decompress(out.data(), out.size(), p, n);
	EXPECT_FALSE(ZSTD_isError(r));
	// The frame must decode to exactly the size it declared, no more and no less.
	EXPECT_EQ(r, size);
	return out;
}

// Compressed-packet tests share one compression buffer per test; scratch is handed to the lidar
// packet builder.
struct OutpCompressed : ::testing::Test {
	compbuf_ptr cb{compbuf_create()};
	std::vector<ldr_point> scratch;
};

} // namespace

TEST(OutpEnc, PacketBytes)
{
	enc_rec r{};
	r.report_us = 5000000;
	r.step_mono_us = 4990000;
	r.step_real_us = 1700000000123456LL;
	r.revolution = 9;
	r.millisteps = 12800999;
	uint8_t pkt[PKT_ENC_SIZE];
	outp_enc_packet(&r, 51200, 12800.0005, pkt);

	le_out p;
	p.u64(1700000000123456ULL + 10000) // report time moved onto the realtime clock
		.u32(51200)
		.i32(12800000) // zero in thousandths of a step, truncated
		.u32(12800) // whole steps
		.i32(calc_arcsec(12800999, 51200, 12800.0005))
		.i64(1700000000123456LL)
		.u64(4990000);
	// 8+4+4+4+4+8+8 = 40 payload bytes.
	ASSERT_EQ(p.b.size(), 40u);
	bytes want = header_for(0x01, 'E', p.b);
	// Byte 8 is the low byte of the length field: 40 = 0x28.
	EXPECT_EQ(want[8], 0x28);
	want.insert(want.end(), p.b.begin(), p.b.end());
	// The encoder packet is the 12-byte header followed by the uncompressed payload.
	EXPECT_EQ(bytes(pkt, pkt + sizeof pkt), want);
}

TEST(OutpEnc, ZeroMillistepsRangeChecked)
{
	struct {
		double zero_steps;
		int32_t want;
	} cases[] = {
		{0.0, 0}, {12800.0009, 12800000}, {51200.0, 51200000}, {-0.0009, 0}, {2147483.6, 2147483600},
		{2147483.648, INT32_MAX}, {1e12, INT32_MAX}, {-1e12, INT32_MIN},
		{std::numeric_limits<double>::infinity(), INT32_MAX}, {std::nan(""), 0},
	};
	// The cases require truncation toward zero and clamping: 12800.0009 gives 12800000.9, which
	// becomes 12800000; -0.0009 becomes 0; 2147483.648 gives 2147483648, one past INT32_MAX, so it
	// clamps; NaN gives 0.
	for (const auto &c : cases)
		EXPECT_EQ(outp_zero_msteps(c.zero_steps), c.want) << c.zero_steps;
}

TEST(OutpEnc, ArcsecIsMinusOneBelowOneMillistep)
{
	enc_rec r{};
	uint8_t pkt[PKT_ENC_SIZE];
	outp_enc_packet(&r, 51200, 0.0, pkt);
	// Reads the little-endian i32 at payload offset 20, after the u64 time, the
	// steps-per-revolution u32, the zero i32 and the whole-steps u32; a zeroed record must give -1
	// there.
	EXPECT_EQ(static_cast<int32_t>(pkt[12 + 20] | pkt[12 + 21] << 8 | pkt[12 + 22] << 16 | pkt[12 + 23] << 24), -1);
}

TEST_F(OutpCompressed, LdrPacketHeaderAndPayload)
{
	ASSERT_TRUE(cb);
	std::unique_ptr<lidar_segm, rec_segm_deleter> s(rec_segm_alloc(3));
	s->match_state = 2;
	s->millisteps = 25600000;
	s->arcsec = -648000 + 1;
	s->ts_us = 1700000000999999ULL;
	s->scan = 70001;
	s->raw16 = 0xBEEF;
	s->raw12_div100 = 25;
	s->step_arcsec = 600;
	s->segm = 21;
	s->start_arcsec = -156000;
	s->first_idx = 10;
	const lidar_point pts[3] = {{1000, 7}, {0, 0xFFFF}, {65535, 1}};
	std::memcpy(s->pts, pts, sizeof pts);

	uint8_t hdr[PKT_HDR_SIZE];
	const uint8_t *payload = nullptr;
	uint32_t len = 0;
	ASSERT_EQ(outp_ldr_packet(cb.get(), &scratch, s.get(), hdr, &payload, &len), 0);
	ASSERT_NE(payload, nullptr);
	bytes sent(payload, payload + len);
	// Header CRC and length are taken over the compressed bytes as sent, while the decompressed
	// content is checked separately below.
	EXPECT_EQ(bytes(hdr, hdr + PKT_HDR_SIZE), header_for(0x81, 'L', sent));

	le_out want;
	// The u16 after the match state is zero; raw12_div100 of 25 travels as 2500.
	want.u64(1700000000999999ULL).u16(2).u16(0).i32(-648000 + 1).i32(25600000).u32(70001).u32(0xBEEF)
		.u32(2500) // raw12_div100 times 100
		.i32(600).i32(-156000).u32(10).u16(21).u16(3);
	// Each lidar point is widened to two u32 fields, 8 bytes per point.
	for (const auto &p : pts)
		want.u32(p.dist_mm).u32(p.attr);
	EXPECT_EQ(decompress(payload, len), want.b);
}

TEST_F(OutpCompressed, PtsPacketHeaderAndPayload)
{
	ASSERT_TRUE(cb);
	// Count 0 checks that an empty block still yields a valid header and a payload holding only
	// the block header.
	for (uint32_t count : {2u, 0u}) {
		SCOPED_TRACE(count);
		std::unique_ptr<pts_block, void (*)(pts_block *)> b(pts_alloc(count), pts_free);
		b->ts_us = 1700000000000001ULL;
		b->arcsec = -324000;
		b->scan = 4;
		b->segm = 21;
		b->format = 1;
		const pts_point pts[2] = {{-99, 1000, 0, 3}, {INT32_MIN, INT32_MAX, 250, 0xFFFFFFFF}};
		for (uint32_t i = 0; i < count; i++)
			b->pts()[i] = pts[i];

		uint8_t hdr[PKT_HDR_SIZE];
		const uint8_t *payload = nullptr;
		uint32_t len = 0;
		ASSERT_EQ(outp_pts_packet(cb.get(), b.get(), hdr, &payload, &len), 0);
		EXPECT_EQ(bytes(hdr, hdr + PKT_HDR_SIZE), header_for(0x82, 'P', bytes(payload, payload + len)));

		le_out want;
		want.u64(1700000000000001ULL).i32(-324000).u32(4).u16(21).u16(1).u16(0).u16(static_cast<uint16_t>(count));
		for (uint32_t i = 0; i < count; i++)
			want.i32(pts[i].x).i32(pts[i].y).i32(pts[i].z).u32(pts[i].attr);
		EXPECT_EQ(decompress(payload, len), want.b);
	}
}

TEST(OutpImg, HeaderAndImageHeader)
{
	const uint8_t jpeg[] = {0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9};
	std::unique_ptr<cam_frame, rec_cam_deleter> f(rec_cam_alloc(sizeof jpeg));
	f->match_state = 2;
	f->millisteps = 38400000;
	f->arcsec = -324000;
	f->ts_us = 123456789012LL;
	f->width = 0x10780; // only the low 16 bits travel
	f->height = 1080;
	std::memcpy(f->data, jpeg, sizeof jpeg);

	uint8_t hdr[PKT_HDR_SIZE];
	uint8_t img[IMG_HDR_SIZE];
	ASSERT_EQ(outp_img_packet(f.get(), hdr, img), 0);
	le_out want;
	// 8+2+2+4+4+2+2+2+2+4 = 32 bytes of image header; the width 0x10780 keeps only 0x0780.
	want.u64(123456789012ULL).u16(2).u16(0).i32(-324000).i32(38400000).u16(0x0780).u16(1080).u16(1).u16(0)
		.u32(sizeof jpeg);
	EXPECT_EQ(bytes(img, img + IMG_HDR_SIZE), want.b);
	bytes payload = want.b;
	payload.insert(payload.end(), jpeg, jpeg + sizeof jpeg);
	// Length and CRC cover the image header plus the JPEG, even though the builder returns the
	// image header in its own buffer.
	bytes h = header_for(0x01, 'V', payload);
	EXPECT_EQ(bytes(hdr, hdr + PKT_HDR_SIZE), h);
	EXPECT_EQ(h[8], 32 + sizeof jpeg) << "len is 32 plus the JPEG size";
}
