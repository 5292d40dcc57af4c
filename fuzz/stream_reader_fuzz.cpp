// The stream packet reader (streamview's side of every stream port) and the payload
// decoders behind it, fed arbitrary bytes in arbitrary receives.
//
// Input: flags, receive-size control, then the stream.
//   flags bit 0: write the correct CRC into every packet header found first, so that
//                mutated payloads get past the CRC to the zstd and payload decoders;
//   bits 1-2:    reader capacity (12 bytes, 64, 4 KiB, the viewer's 1 MiB);
//   bit 3:       receive through pkt_reader_space/commit instead of pkt_reader_feed.
#include "fuzz_util.h"

#include "base/byteio.h"
#include "stream/crc16.h"
#include "stream/pkt.h"
#include "stream/pkt_reader.h"

#include <cstring>
#include <vector>

namespace {

volatile uint16_t g_sink;

// Backwards, so that a packet inside another one's payload is fixed before the CRC of
// the outer one is taken over it.
void fix_crcs(uint8_t *p, size_t n)
{
	for (size_t i = n; i-- > 0;) {
		if (n - i < PKT_HDR_SIZE || p[i] != PKT_SYNC0 || p[i + 1] != PKT_SYNC1)
			continue;
		uint32_t len = le_get32(p + i + 8);
		if (len > n - i - PKT_HDR_SIZE)
			continue;
		le_put16(p + i + 4, crc16(p + i + 8, 4 + static_cast<size_t>(len)));
	}
}

// What a viewer does with a packet: decode the payload of its kind and read every
// record the decoder vouches for.
void consume(const pkt_event &ev)
{
	const uint8_t *p = ev.payload;
	const size_t n = ev.payload_len;
	g_sink = crc16(p, n);
	switch (ev.hdr.msg) {
	case PKT_MSG_ENC: {
		enc_payload e;
		FUZZ_CHECK(pkt_enc_decode(p, n, &e) == (n == ENC_PAYLOAD_SIZE ? 0 : -EINVAL));
		break;
	}
	case PKT_MSG_LDR: {
		ldr_hdr h;
		if (pkt_ldr_decode(p, n, &h) != 0)
			break;
		for (size_t i = 0; i < h.count; i++) {
			ldr_point pt;
			FUZZ_CHECK(pkt_ldr_point_at(p, n, i, &pt) == 0);
			g_sink = static_cast<uint16_t>(g_sink + pt.dist_mm);
		}
		ldr_point pt;
		FUZZ_CHECK(pkt_ldr_point_at(p, n, h.count, &pt) == -EINVAL);
		break;
	}
	case PKT_MSG_PTS: {
		pts_hdr h;
		if (pkt_pts_decode(p, n, &h) != 0)
			break;
		for (size_t i = 0; i < h.count; i++) {
			pts_point pt;
			FUZZ_CHECK(pkt_pts_point_at(p, n, i, &pt) == 0);
			g_sink = static_cast<uint16_t>(g_sink + pt.x);
		}
		pts_point pt;
		FUZZ_CHECK(pkt_pts_point_at(p, n, h.count, &pt) == -EINVAL);
		break;
	}
	case PKT_MSG_IMG: {
		img_hdr h;
		const uint8_t *jpeg = nullptr;
		if (pkt_img_decode(p, n, &h, &jpeg) != 0)
			break;
		FUZZ_CHECK(jpeg == p + IMG_HDR_SIZE && h.size == n - IMG_HDR_SIZE);
		g_sink = crc16(jpeg, h.size);
		break;
	}
	default:
		break;
	}
}

// The bytes an event accounts for: every byte fed is skipped, taken as part of a
// packet or still held, never lost or counted twice.
size_t account(const pkt_event &ev)
{
	if (ev.type != PKT_EV_RESYNC)
		FUZZ_CHECK(ev.hdr.sync == PKT_SYNC);
	switch (ev.type) {
	case PKT_EV_RESYNC:
		FUZZ_CHECK(ev.skipped > 0);
		return ev.skipped;
	case PKT_EV_OVERSIZE:
		return 1;
	case PKT_EV_PACKET:
		if (ev.hdr.type & PKT_TYPE_ZSTD)
			FUZZ_CHECK(ev.payload_len <= PKT_PAYLOAD_MAX);
		else
			FUZZ_CHECK(ev.payload_len == ev.hdr.len);
		FUZZ_CHECK(ev.payload_len == 0 || ev.payload != nullptr);
		consume(ev);
		return PKT_HDR_SIZE + ev.hdr.len;
	case PKT_EV_CRC:
		FUZZ_CHECK(ev.crc_calc != ev.hdr.crc);
		return PKT_HDR_SIZE + ev.hdr.len;
	case PKT_EV_DECOMP:
		FUZZ_CHECK(ev.error != nullptr);
		return PKT_HDR_SIZE + ev.hdr.len;
	case PKT_EV_NOT_ZSTD:
		return PKT_HDR_SIZE + ev.hdr.len;
	case PKT_EV_NONE:
		break;
	}
	FUZZ_CHECK(!"an event without a type");
	return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	static const size_t caps[4] = {PKT_HDR_SIZE, 64, 4096, PKT_READER_CAP};
	const uint8_t flags = data[0];
	fuzz_chunks chunks(data[1]);
	std::vector<uint8_t> in(data + 2, data + size);
	if (flags & 1)
		fix_crcs(in.data(), in.size());
	const size_t cap = caps[(flags >> 1) & 3];
	const bool direct = flags & 8;

	pkt_reader_ptr rd(pkt_reader_create(cap));
	FUZZ_CHECK(rd);
	FUZZ_CHECK(!pkt_reader_create(PKT_HDR_SIZE - 1));

	size_t off = 0, accounted = 0;
	while (off < in.size()) {
		size_t want = chunks.next(in.size() - off);
		size_t took;
		if (direct) {
			size_t room = 0;
			uint8_t *dst = pkt_reader_space(rd.get(), &room);
			took = want < room ? want : room;
			std::memcpy(dst, in.data() + off, took);
			FUZZ_CHECK(pkt_reader_commit(rd.get(), room + 1) == -EINVAL);
			FUZZ_CHECK(pkt_reader_commit(rd.get(), took) == 0);
		} else {
			took = pkt_reader_feed(rd.get(), in.data() + off, want);
		}
		off += took;
		pkt_event ev;
		while (pkt_reader_next(rd.get(), &ev) == 1)
			accounted += account(ev);
		// Drained, the reader holds at most a packet that can still complete: there
		// is room for more, or the stream would stall for good.
		size_t room = 0;
		(void)pkt_reader_space(rd.get(), &room);
		FUZZ_CHECK(room > 0);
	}
	size_t room = 0;
	(void)pkt_reader_space(rd.get(), &room);
	FUZZ_CHECK(accounted + (cap - room) == in.size());
	return 0;
}
