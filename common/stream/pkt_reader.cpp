// Incremental packet reader: resync, framing, CRC check and decompression.
#include "stream/pkt_reader.h"

#include "stream/crc16.h"
#include "base/byteio.h"

#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <new>

const char PKT_ERR_TOO_LARGE[] = "Frame requires too much memory for decoding";

namespace {

struct dctx_deleter {
	void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};

} // namespace

struct pkt_reader {
	std::unique_ptr<ZSTD_DCtx, dctx_deleter> dctx;
	std::unique_ptr<uint8_t[]> buf;
	size_t cap = 0;
	size_t fill = 0; // bytes held
	size_t pos = 0;  // first byte not yet parsed
	// Decompressed payloads land here: a frame may never claim more than a
	// packet can hold, so one reused area of that size serves every packet.
	std::unique_ptr<uint8_t[]> out;
};

pkt_reader *pkt_reader_create(size_t capacity)
{
	if (capacity < PKT_HDR_SIZE)
		return nullptr;
	std::unique_ptr<pkt_reader> rd(new (std::nothrow) pkt_reader);
	if (!rd)
		return nullptr;
	rd->dctx.reset(ZSTD_createDCtx());
	rd->buf.reset(new (std::nothrow) uint8_t[capacity]);
	rd->out.reset(new (std::nothrow) uint8_t[PKT_PAYLOAD_MAX]);
	if (!rd->dctx || !rd->buf || !rd->out)
		return nullptr;
	rd->cap = capacity;
	return rd.release();
}

void pkt_reader_destroy(pkt_reader *rd)
{
	delete rd;
}

static void compact(pkt_reader *rd)
{
	if (rd->pos == 0)
		return;
	memmove(rd->buf.get(), rd->buf.get() + rd->pos, rd->fill - rd->pos);
	rd->fill -= rd->pos;
	rd->pos = 0;
}

uint8_t *pkt_reader_space(pkt_reader *rd, size_t *room)
{
	compact(rd);
	*room = rd->cap - rd->fill;
	return rd->buf.get() + rd->fill;
}

int pkt_reader_commit(pkt_reader *rd, size_t n)
{
	if (n > rd->cap - rd->fill)
		return -EINVAL;
	rd->fill += n;
	return 0;
}

size_t pkt_reader_feed(pkt_reader *rd, const uint8_t *data, size_t n)
{
	size_t room = 0;
	uint8_t *dst = pkt_reader_space(rd, &room);
	size_t take = n < room ? n : room;
	if (take)
		memcpy(dst, data, take);
	rd->fill += take;
	return take;
}

// Unpacks one zstd payload into rd->out. Only a frame with the zstd magic and
// a declared content size is taken: the size is what bounds the output, and a
// frame that claims more than a packet may hold is refused before any work.
static void decompress(pkt_reader *rd, const uint8_t *src, uint32_t len, pkt_event *ev)
{
	if (len < 4 || le_get32(src) != ZSTD_MAGICNUMBER) {
		ev->type = PKT_EV_NOT_ZSTD;
		return;
	}
	unsigned long long size = ZSTD_getFrameContentSize(src, len);
	if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
		ev->type = PKT_EV_NOT_ZSTD;
		return;
	}
	if (size > PKT_PAYLOAD_MAX) {
		ev->type = PKT_EV_DECOMP;
		ev->error = PKT_ERR_TOO_LARGE;
		return;
	}
	// The destination is exactly the declared size: a payload with more data
	// behind the frame fails instead of growing past it.
	size_t rc = ZSTD_decompressDCtx(rd->dctx.get(), rd->out.get(), static_cast<size_t>(size), src, len);
	if (ZSTD_isError(rc)) {
		ev->type = PKT_EV_DECOMP;
		ev->error = ZSTD_getErrorName(rc);
		return;
	}
	if (rc != size) {
		ev->type = PKT_EV_DECOMP;
		ev->error = "Corrupted block detected";
		return;
	}
	ev->type = PKT_EV_PACKET;
	ev->payload = rd->out.get();
	ev->payload_len = static_cast<uint32_t>(rc);
}

int pkt_reader_next(pkt_reader *rd, pkt_event *ev)
{
	*ev = pkt_event{};
	const uint8_t *b = rd->buf.get();
	size_t skipped = 0;

	while (rd->fill - rd->pos >= PKT_HDR_SIZE) {
		const uint8_t *p = b + rd->pos;
		if (p[0] != PKT_SYNC0 || p[1] != PKT_SYNC1) {
			rd->pos++;
			skipped++;
			continue;
		}
		// Report the skipped run before the packet it led to.
		if (skipped)
			break;

		pkt_hdr h;
		(void)pkt_hdr_decode(p, PKT_HDR_SIZE, &h);
		ev->hdr = h;
		if (h.len > rd->cap - PKT_HDR_SIZE) {
			// Could never complete in this buffer: waiting would stall the
			// stream for good, so treat the sync as a false one.
			rd->pos++;
			ev->type = PKT_EV_OVERSIZE;
			return 1;
		}
		// Written as a difference: 12 + len would wrap with a 32-bit size_t.
		if (h.len > rd->fill - rd->pos - PKT_HDR_SIZE)
			break;

		const uint8_t *payload = p + PKT_HDR_SIZE;
		rd->pos += PKT_HDR_SIZE + h.len;
		uint16_t crc = crc16(p + 8, 4 + static_cast<size_t>(h.len));
		if (crc != h.crc) {
			ev->type = PKT_EV_CRC;
			ev->crc_calc = crc;
			return 1;
		}
		if (h.type & PKT_TYPE_ZSTD) {
			decompress(rd, payload, h.len, ev);
			return 1;
		}
		ev->type = PKT_EV_PACKET;
		ev->payload = payload;
		ev->payload_len = h.len;
		return 1;
	}

	if (skipped) {
		ev->type = PKT_EV_RESYNC;
		ev->skipped = skipped;
		return 1;
	}
	compact(rd);
	return 0;
}
