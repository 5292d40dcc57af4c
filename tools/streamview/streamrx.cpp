// Per-packet log lines of streamview and the hand-off to the writer.
#include "streamrx.h"

#include "base/byteio.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// The payload's first bytes, zero-padded: the log line reads its sub-header
// fields even from a payload too short to hold them (the writer, which uses
// the data, refuses such packets).
std::array<uint8_t, 64> head_of(const pkt_event &ev)
{
	// Zero-filled so that bytes past a short payload read as 0: a 10-byte payload leaves bytes 10
	// to 63 zero, and its PTS line shows scan, segm and pts as 0.
	std::array<uint8_t, 64> h{};
	if (ev.payload)
		memcpy(h.data(), ev.payload, std::min<size_t>(ev.payload_len, h.size()));
	return h;
}

void log_packet(const pkt_event &ev, encspeed *speed, FILE *out, FILE *err)
{
	const size_t len = ev.payload_len;
	const std::array<uint8_t, 64> hb = head_of(ev);
	const uint8_t *h = hb.data();
	switch (ev.hdr.msg) {
	case PKT_MSG_PTS:
		// Scan, segment and point count sit at fixed payload offsets 12, 16 and 22.
		fprintf(out, "PTS packet len=%zu scan=%d segm=%d pts=%d\n", len, static_cast<int>(le_get32(h + 12)),
			le_get16(h + 16), le_get16(h + 22));
		break;
	case PKT_MSG_LDR: break;
	case PKT_MSG_IMG:
		fprintf(out, "IMG packet len=%zu frame=%dx%d\n", len, static_cast<int16_t>(le_get16(h + 20)),
			static_cast<int16_t>(le_get16(h + 22)));
		break;
	// ENC fields are decoded only for this line and the speed; the writer passes over ENC nodes.
	case PKT_MSG_ENC: {
		enc_payload e;
		e.steps_per_revolution = le_get32(h + 8);
		e.zero_msteps = static_cast<int32_t>(le_get32(h + 12));
		e.pos = le_get32(h + 16);
		e.step_real_us = static_cast<int64_t>(le_get64(h + 24));
		e.step_mono_us = le_get64(h + 32);
		// The speed state carries over between packets, so ENC events must arrive here in stream
		// order.
		double spd = encspeed_update(speed, e);
		// zero_msteps is printed in thousandths: 12345 shows as 12.3450.
		fprintf(out, "ENC packet len=%zu pos=%d/%d zero=%.4lf mono=%.6lf real=%.6lf spd=%.4lf dps\n", len,
			static_cast<int>(e.pos), static_cast<int>(e.steps_per_revolution), e.zero_msteps * 0.001,
			static_cast<double>(e.step_mono_us) * 1e-6, static_cast<double>(e.step_real_us) * 1e-6, spd);
		break;
	}
	default:
		fprintf(err, "Unsupported packet len=%zu type=%d msg=%d\n", len, ev.hdr.type, ev.hdr.msg);
		break;
	}
}

} // namespace

void streamrx_event(const pkt_event &ev, encspeed *speed, FILE *out, FILE *err, svqueue *queue)
{
	switch (ev.type) {
	case PKT_EV_RESYNC:
		// One line for each count in ev.skipped.
		for (size_t i = 0; i < ev.skipped; i++)
			fputs("sync header match failed\n", out);
		return;
	case PKT_EV_OVERSIZE:
		fprintf(err, "Packet type=%02x msg=%02x len=%u never fits the receive buffer, resync\n", ev.hdr.type,
			ev.hdr.msg, ev.hdr.len);
		return;
	case PKT_EV_CRC:
		fprintf(err, "Packet type=%02x msg=%02x crc check failed, expect 0x%04x but 0x%04x\n", ev.hdr.type,
			ev.hdr.msg, ev.hdr.crc, ev.crc_calc);
		return;
	case PKT_EV_NOT_ZSTD: fputs("Not zstd frame paylaod or corrupted data\n", err); return;
	case PKT_EV_DECOMP: fprintf(err, "Decompression error: %s\n", ev.error); return;
	case PKT_EV_PACKET: break;
	default: return;
	}

	// Only PKT_EV_PACKET gets here; the node holds its own copy of the payload, so the reader may
	// reuse its buffer.
	log_packet(ev, speed, out, err);
	pkt_node *node = pkt_node_create(ev.payload, ev.payload_len, ev.hdr.msg);
	if (!node) {
		fprintf(err, "Out of memory, packet type=%02x msg=%02x len=%u dropped\n", ev.hdr.type, ev.hdr.msg,
			ev.payload_len);
		return;
	}
	// Nothing here limits the queue; main pauses reading while svqueue_full holds.
	svqueue_push(queue, node);
}
