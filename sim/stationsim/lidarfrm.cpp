// Lidar frame codec.
#include "lidarfrm.h"

#include "base/byteio.h"

#include <cstring>

// Low 8 bits of the byte sum: for example, 0xFF and 0x02 give 0x01.
uint8_t lidarfrm_checksum(const uint8_t *p, size_t n)
{
	unsigned sum = 0;
	for (size_t i = 0; i < n; i++)
		sum += p[i];
	return static_cast<uint8_t>(sum);
}

size_t lidarfrm_encode_points(const lidarfrm_segment *s, uint8_t *out, size_t cap)
{
	size_t len = lidarfrm_points_len(s->count);
	// The length must fit the 16-bit length field; returning 0 writes nothing.
	if (cap < len || len > 0xffff)
		return 0;
	// Zero filling leaves byte 8 and the trailer bytes after the stamp at zero.
	std::memset(out, 0, len);
	std::memset(out, 0x02, 4);
	be_put16(out + 4, static_cast<uint16_t>(len));
	out[6] = 0x12;
	out[7] = 0x32;
	be_put16(out + 9, s->scan);
	out[11] = s->segm;
	be_put16(out + 12, s->rate_chz);
	be_put16(out + 14, s->step);
	be_put16(out + 16, s->scan_points);
	be_put16(out + 18, s->first_idx);
	be_put16(out + 20, s->count);
	uint8_t *pt = out + LIDARFRM_HEADER;
	for (size_t i = 0; i < s->count; i++, pt += 4) {
		be_put16(pt, s->pts[i].dist_mm);
		be_put16(pt + 2, s->pts[i].attr);
	}
	// The stamp opens the trailer; its other six bytes stay zero.
	be_put32(pt, s->stamp_us);
	out[len - 1] = lidarfrm_checksum(out, len - 1);
	return len;
}

lidarfrm_cmd lidarfrm_parse_cmd(const uint8_t *p, size_t n, size_t *used)
{
	*used = 0;
	if (n == 0)
		return LIDARFRM_NEED_MORE;
	// Resynchronise byte by byte: a sync pattern may start anywhere.
	for (size_t i = 0; i < 4 && i < n; i++) {
		if (p[i] != 0x02) {
			*used = i + 1;
			return LIDARFRM_INVALID;
		}
	}
	if (n < 6)
		return LIDARFRM_NEED_MORE;
	size_t len = be_get16(p + 4);
	// Skipping a single byte lets a later sync run in the same bytes be found.
	if (len <= 8 || len > LIDARFRM_MAX_CMD) {
		*used = 1;
		return LIDARFRM_INVALID;
	}
	if (n < len)
		return LIDARFRM_NEED_MORE;
	*used = len;
	// A frame with a bad checksum is consumed whole, since its length was plausible.
	if (lidarfrm_checksum(p, len - 1) != p[len - 1])
		return LIDARFRM_INVALID;
	// A stream command is op 0x02, cmd 0x31 and one payload byte: nonzero turns streaming on.
	if (p[6] == 0x02 && p[7] == 0x31 && len == 10)
		return p[8] ? LIDARFRM_STREAM_ON : LIDARFRM_STREAM_OFF;
	return LIDARFRM_OTHER;
}
