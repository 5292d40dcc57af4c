// Field-by-field codecs of the packet header and the four payload layouts.
#include "stream/pkt.h"

#include "base/byteio.h"

#include <cerrno>

namespace {

// Offsets of the last field of each layout; the asserts tie them to the sizes
// that the reader and the writer use to step through the stream.
constexpr size_t HDR_OFF_LEN = 8;
// A field added or moved without its offset constant and size being updated stops the build here,
// rather than shifting every packet that the reader and the writer exchange.
static_assert(HDR_OFF_LEN + 4 == PKT_HDR_SIZE, "pkt_hdr is 12 bytes");
constexpr size_t ENC_OFF_MONO = 32;
static_assert(ENC_OFF_MONO + 8 == ENC_PAYLOAD_SIZE, "ENC payload is 40 bytes");
constexpr size_t LDR_OFF_COUNT = 46;
static_assert(LDR_OFF_COUNT + 2 == LDR_HDR_SIZE, "ldr_hdr is 48 bytes");
// An LDR point is dist_mm then attr, two 4-byte fields; pkt_ldr_point_at steps through the payload
// by this size.
static_assert(4 + 4 == LDR_POINT_SIZE, "lidar point is 8 bytes");
constexpr size_t IMG_OFF_SIZE = 28;
static_assert(IMG_OFF_SIZE + 4 == IMG_HDR_SIZE, "img_hdr is 32 bytes");
constexpr size_t PTS_OFF_COUNT = 22;
static_assert(PTS_OFF_COUNT + 2 == PTS_HDR_SIZE, "pts_hdr is 24 bytes");
// A PTS point is x, y, z (signed) and attr, four 4-byte fields read at offsets 0, 4, 8 and 12.
static_assert(4 * 4 == PTS_POINT_SIZE, "point is 16 bytes");

// True when n bytes hold exactly a header of hsize and `count` items of isize.
bool holds_exactly(size_t n, size_t hsize, size_t count, size_t isize)
{
	// count is at most 65535 and isize 16, so the product cannot wrap even
	// with a 32-bit size_t; the subtraction is guarded by the first test.
	return n >= hsize && n - hsize == count * isize;
}

// Guards point access: index i must lie wholly inside n bytes.
bool item_inside(size_t n, size_t hsize, size_t i, size_t isize)
{
	// The remaining bytes are divided rather than i multiplied, so a huge i cannot wrap, and a
	// partial item at the end cannot be reached: with LDR and n = 48 + 20, 20 / 8 = 2, so i 0 and
	// 1 pass and i 2 fails although 4 bytes remain.
	return n >= hsize && i < (n - hsize) / isize;
}

} // namespace

void pkt_hdr_encode(const pkt_hdr *h, uint8_t *out)
{
	// The sync 0xFECA written little-endian puts 0xCA then 0xFE on the wire, the two bytes the
	// reader's resync looks for.
	le_put16(out + 0, h->sync);
	out[2] = h->type;
	out[3] = h->msg;
	// Bytes 4 and 5 are reserved; crc follows at 6 and len at 8, the byte where the reader's CRC
	// begins.
	le_put16(out + 4, 0);
	le_put16(out + 6, h->crc);
	le_put32(out + HDR_OFF_LEN, h->len);
}

int pkt_hdr_decode(const uint8_t *p, size_t n, pkt_hdr *h)
{
	// Only the first PKT_HDR_SIZE bytes are read, so a longer n (header followed by payload) is
	// accepted.
	if (n < PKT_HDR_SIZE)
		return -EINVAL;
	h->sync = le_get16(p + 0);
	h->type = p[2];
	h->msg = p[3];
	h->crc = le_get16(p + 6);
	h->len = le_get32(p + HDR_OFF_LEN);
	return 0;
}

void pkt_enc_encode(const enc_payload *e, uint8_t *out)
{
	le_put64(out + 0, e->report_real_us);
	le_put32(out + 8, e->steps_per_revolution);
	le_puti32(out + 12, e->zero_msteps);
	le_put32(out + 16, e->pos);
	le_puti32(out + 20, e->arcsec);
	le_puti64(out + 24, e->step_real_us);
	le_put64(out + ENC_OFF_MONO, e->step_mono_us);
}

int pkt_enc_decode(const uint8_t *p, size_t n, enc_payload *e)
{
	// Exactly 40 bytes: a longer payload is refused, not read in part.
	if (n != ENC_PAYLOAD_SIZE)
		return -EINVAL;
	e->report_real_us = le_get64(p + 0);
	e->steps_per_revolution = le_get32(p + 8);
	e->zero_msteps = le_geti32(p + 12);
	e->pos = le_get32(p + 16);
	e->arcsec = le_geti32(p + 20);
	e->step_real_us = le_geti64(p + 24);
	e->step_mono_us = le_get64(p + ENC_OFF_MONO);
	return 0;
}

void pkt_ldr_hdr_encode(const ldr_hdr *h, uint8_t *out)
{
	le_put64(out + 0, h->ts_us);
	le_put16(out + 8, h->match_state);
	// Bytes 10 and 11 are reserved; count at 46 is the field pkt_ldr_decode uses to size the whole
	// payload.
	le_put16(out + 10, 0);
	le_puti32(out + 12, h->arcsec);
	le_puti32(out + 16, h->millisteps);
	le_put32(out + 20, h->scan);
	le_put32(out + 24, h->raw16);
	le_put32(out + 28, h->raw12);
	le_puti32(out + 32, h->step_arcsec);
	le_puti32(out + 36, h->start_arcsec);
	le_put32(out + 40, h->first_idx);
	le_put16(out + 44, h->segm);
	le_put16(out + LDR_OFF_COUNT, h->count);
}

void pkt_ldr_point_encode(const ldr_point *pt, uint8_t *out)
{
	le_put32(out + 0, pt->dist_mm);
	le_put32(out + 4, pt->attr);
}

int pkt_ldr_decode(const uint8_t *p, size_t n, ldr_hdr *h)
{
	// n is tested first because count is read from offset 46 before holds_exactly runs. With count
	// 3 the payload must be 48 + 3 * 8 = 72 bytes; 71 or 73 gives -EINVAL.
	if (n < LDR_HDR_SIZE || !holds_exactly(n, LDR_HDR_SIZE, le_get16(p + LDR_OFF_COUNT), LDR_POINT_SIZE))
		return -EINVAL;
	h->ts_us = le_get64(p + 0);
	h->match_state = le_get16(p + 8);
	h->arcsec = le_geti32(p + 12);
	h->millisteps = le_geti32(p + 16);
	h->scan = le_get32(p + 20);
	h->raw16 = le_get32(p + 24);
	h->raw12 = le_get32(p + 28);
	h->step_arcsec = le_geti32(p + 32);
	h->start_arcsec = le_geti32(p + 36);
	h->first_idx = le_get32(p + 40);
	h->segm = le_get16(p + 44);
	h->count = le_get16(p + LDR_OFF_COUNT);
	return 0;
}

int pkt_ldr_point_at(const uint8_t *p, size_t n, size_t i, ldr_point *pt)
{
	// The index is checked against n alone, not against a decoded count; after a successful
	// pkt_ldr_decode the two agree.
	if (!item_inside(n, LDR_HDR_SIZE, i, LDR_POINT_SIZE))
		return -EINVAL;
	// Point i starts at 48 + i * 8, so point 2 starts at byte 64.
	const uint8_t *q = p + LDR_HDR_SIZE + i * LDR_POINT_SIZE;
	pt->dist_mm = le_get32(q + 0);
	pt->attr = le_get32(q + 4);
	return 0;
}

void pkt_img_hdr_encode(const img_hdr *h, uint8_t *out)
{
	le_put64(out + 0, h->ts_us);
	le_put16(out + 8, h->match_state);
	le_put16(out + 10, 0);
	le_puti32(out + 12, h->arcsec);
	le_puti32(out + 16, h->millisteps);
	le_put16(out + 20, h->width);
	le_put16(out + 22, h->height);
	le_put16(out + 24, h->format);
	le_put16(out + 26, 0);
	le_put32(out + IMG_OFF_SIZE, h->size);
}

int pkt_img_decode(const uint8_t *p, size_t n, img_hdr *h, const uint8_t **jpeg)
{
	// Compared as n - 32 against size so that a huge size cannot wrap a sum.
	if (n < IMG_HDR_SIZE || n - IMG_HDR_SIZE != le_get32(p + IMG_OFF_SIZE))
		return -EINVAL;
	h->ts_us = le_get64(p + 0);
	h->match_state = le_get16(p + 8);
	h->arcsec = le_geti32(p + 12);
	h->millisteps = le_geti32(p + 16);
	h->width = le_get16(p + 20);
	h->height = le_get16(p + 22);
	h->format = le_get16(p + 24);
	h->size = le_get32(p + IMG_OFF_SIZE);
	// The JPEG pointer aims into p itself, so it is only usable while p's bytes are.
	if (jpeg)
		*jpeg = p + IMG_HDR_SIZE;
	return 0;
}

void pkt_pts_hdr_encode(const pts_hdr *h, uint8_t *out)
{
	le_put64(out + 0, h->ts_us);
	le_puti32(out + 8, h->arcsec);
	le_put32(out + 12, h->scan);
	le_put16(out + 16, h->segm);
	le_put16(out + 18, h->format);
	// Bytes 20 and 21 are reserved; count sits at 22, right before the first point at 24.
	le_put16(out + 20, 0);
	le_put16(out + PTS_OFF_COUNT, h->count);
}

void pkt_pts_point_encode(const pts_point *pt, uint8_t *out)
{
	le_puti32(out + 0, pt->x);
	le_puti32(out + 4, pt->y);
	le_puti32(out + 8, pt->z);
	le_put32(out + 12, pt->attr);
}

int pkt_pts_decode(const uint8_t *p, size_t n, pts_hdr *h)
{
	// With count 2 the payload must be 24 + 2 * 16 = 56 bytes; any other n gives -EINVAL.
	if (n < PTS_HDR_SIZE || !holds_exactly(n, PTS_HDR_SIZE, le_get16(p + PTS_OFF_COUNT), PTS_POINT_SIZE))
		return -EINVAL;
	h->ts_us = le_get64(p + 0);
	h->arcsec = le_geti32(p + 8);
	h->scan = le_get32(p + 12);
	h->segm = le_get16(p + 16);
	h->format = le_get16(p + 18);
	h->count = le_get16(p + PTS_OFF_COUNT);
	return 0;
}

int pkt_pts_point_at(const uint8_t *p, size_t n, size_t i, pts_point *pt)
{
	if (!item_inside(n, PTS_HDR_SIZE, i, PTS_POINT_SIZE))
		return -EINVAL;
	// Point i starts at 24 + i * 16, so point 3 starts at byte 72.
	const uint8_t *q = p + PTS_HDR_SIZE + i * PTS_POINT_SIZE;
	pt->x = le_geti32(q + 0);
	pt->y = le_geti32(q + 4);
	pt->z = le_geti32(q + 8);
	pt->attr = le_get32(q + 12);
	return 0;
}
