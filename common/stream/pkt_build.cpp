// Writer-side packet assembly: CRC, header, compressed payloads.
#include "stream/pkt_build.h"

#include "stream/crc16.h"
#include "base/byteio.h"

#include <cerrno>

namespace {

// These four bytes equal header bytes 8 to 11, where the reader starts its CRC, so both sides
// cover len and then the payload.
uint16_t crc_of_len(uint32_t len)
{
	uint8_t b[4];
	le_put32(b, len);
	return crc16(b, sizeof(b));
}

void put_hdr(uint8_t type, uint8_t msg, uint32_t len, uint16_t crc, uint8_t *out)
{
	// sync keeps the PKT_SYNC default of pkt_hdr; only the four given fields are set.
	pkt_hdr h;
	h.type = type;
	h.msg = msg;
	h.len = len;
	h.crc = crc;
	pkt_hdr_encode(&h, out);
}

// Points are encoded in batches: one compbuf_chunk per point would be as
// correct, this just keeps the call count down for long segments.
constexpr size_t BATCH = 64;

// Points are encoded into a stack batch of BATCH * Size bytes (1024 for PTS points) and appended
// one batch at a time: 130 points go in as 64, 64 and 2. Zero points append nothing and return 0;
// the first failing chunk stops the loop and its code is returned.
template <typename Point, size_t Size, void (*Encode)(const Point *, uint8_t *)>
int append_points(compbuf *cb, const Point *pts, size_t npts)
{
	uint8_t tmp[BATCH * Size];
	for (size_t i = 0; i < npts;) {
		size_t k = 0;
		for (; k < BATCH && i < npts; k++, i++)
			Encode(&pts[i], tmp + k * Size);
		int rc = compbuf_chunk(cb, tmp, static_cast<uint32_t>(k * Size));
		if (rc)
			return rc;
	}
	return 0;
}

// Shared tail of the compressed kinds: compress what is in `cb`, or build the
// `len` 0 packet when any step failed.
int finish_compressed(compbuf *cb, int rc, uint8_t type, uint8_t msg, uint8_t *hdr_out, const uint8_t **payload,
		      uint32_t *len)
{
	const uint8_t *out = nullptr;
	uint32_t out_len = 0;
	if (rc == 0)
		rc = compbuf_finish(cb, &out, &out_len);
	// After a failure nothing in cb is sent: len is 0, so the header's CRC covers only its four
	// len bytes.
	if (rc) {
		out = nullptr;
		out_len = 0;
	}
	pkt_build_hdr(type, msg, out, out_len, hdr_out);
	*payload = out;
	*len = out_len;
	return rc;
}

} // namespace

uint16_t pkt_crc(const uint8_t *payload, uint32_t len)
{
	return crc16_update(crc_of_len(len), payload, len);
}

void pkt_build_hdr(uint8_t type, uint8_t msg, const uint8_t *payload, uint32_t len, uint8_t *hdr_out)
{
	put_hdr(type, msg, len, pkt_crc(payload, len), hdr_out);
}

void pkt_build_enc(const enc_payload *e, uint8_t *out)
{
	// The payload is encoded first because the header's CRC is computed from those bytes.
	pkt_enc_encode(e, out + PKT_HDR_SIZE);
	pkt_build_hdr(PKT_TYPE_ENC, PKT_MSG_ENC, out + PKT_HDR_SIZE, ENC_PAYLOAD_SIZE, out);
}

int pkt_build_img(const img_hdr *h, const uint8_t *jpeg, uint32_t jpeg_len, uint8_t *hdr_out, uint8_t *img_out)
{
	// 32 + jpeg_len must fit in len: a jpeg_len of 0xFFFFFFF0 would wrap to 0x10 and is refused.
	if (jpeg_len > UINT32_MAX - IMG_HDR_SIZE)
		return -EINVAL;
	img_hdr ih = *h;
	// The caller's header is copied so that its size can be forced to jpeg_len without changing
	// the caller's record.
	ih.size = jpeg_len;
	pkt_img_hdr_encode(&ih, img_out);
	uint32_t len = static_cast<uint32_t>(IMG_HDR_SIZE) + jpeg_len;
	// The JPEG is not contiguous with img_out, so the CRC runs over len, the sub-header and the
	// JPEG in turn, the order in which they are sent.
	uint16_t crc = crc16_update(crc_of_len(len), img_out, IMG_HDR_SIZE);
	crc = crc16_update(crc, jpeg, jpeg_len);
	put_hdr(PKT_TYPE_IMG, PKT_MSG_IMG, len, crc, hdr_out);
	return 0;
}

int pkt_build_ldr(compbuf *cb, const ldr_hdr *h, const ldr_point *pts, size_t npts, uint8_t *hdr_out,
		  const uint8_t **payload, uint32_t *len)
{
	// Reset first so that a previous packet's bytes never reach this one, on the failure path as
	// well.
	compbuf_reset(cb);
	int rc = npts == h->count ? 0 : -EINVAL;
	if (rc == 0) {
		uint8_t sub[LDR_HDR_SIZE];
		pkt_ldr_hdr_encode(h, sub);
		rc = compbuf_chunk(cb, sub, sizeof(sub));
	}
	if (rc == 0)
		rc = append_points<ldr_point, LDR_POINT_SIZE, pkt_ldr_point_encode>(cb, pts, npts);
	return finish_compressed(cb, rc, PKT_TYPE_LDR, PKT_MSG_LDR, hdr_out, payload, len);
}

int pkt_build_pts(compbuf *cb, const pts_hdr *h, const pts_point *pts, size_t npts, uint8_t *hdr_out,
		  const uint8_t **payload, uint32_t *len)
{
	compbuf_reset(cb);
	int rc = npts == h->count ? 0 : -EINVAL;
	if (rc == 0) {
		uint8_t sub[PTS_HDR_SIZE];
		pkt_pts_hdr_encode(h, sub);
		rc = compbuf_chunk(cb, sub, sizeof(sub));
	}
	if (rc == 0)
		rc = append_points<pts_point, PTS_POINT_SIZE, pkt_pts_point_encode>(cb, pts, npts);
	return finish_compressed(cb, rc, PKT_TYPE_PTS, PKT_MSG_PTS, hdr_out, payload, len);
}
