// Incremental packet reader: bytes of a stream go in, checked and unpacked
// packets and the reasons for dropped bytes come out.
//
// The reader never prints and never touches a socket or a clock; the caller
// receives, feeds, and logs each event in its own words. It holds a bounded
// buffer: a packet whose 12 + len exceeds the capacity can never be taken, so
// its sync is dropped and the reader resynchronises one byte on instead of
// waiting for it.
//
// Pointers handed out (the payload of an event, the free space) stay valid
// until the next call of any pkt_reader function on the same reader.
#pragma once

#include "stream/pkt.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The viewer's receive buffer; bounds the largest packet on the wire.
constexpr size_t PKT_READER_CAP = 1048576;

// Error text for a frame that declares more than PKT_PAYLOAD_MAX bytes (the
// name zstd gives a frame it will not decode for its memory needs).
extern const char PKT_ERR_TOO_LARGE[];

enum pkt_event_type {
	PKT_EV_NONE = 0,
	PKT_EV_PACKET,   // a checked packet: hdr, payload (decompressed when bit 7 of type)
	PKT_EV_RESYNC,   // `skipped` bytes before the next sync were dropped
	PKT_EV_OVERSIZE, // hdr.len can never fit the buffer: the sync was dropped
	PKT_EV_CRC,      // CRC mismatch: hdr.crc sent, crc_calc computed; packet dropped
	PKT_EV_NOT_ZSTD, // compressed payload that is no zstd frame with a declared size; dropped
	PKT_EV_DECOMP,   // zstd refused the frame: `error` names why; packet dropped
};

struct pkt_event {
	pkt_event_type type = PKT_EV_NONE;
	pkt_hdr hdr;                     // all but PKT_EV_RESYNC
	const uint8_t *payload = nullptr; // PKT_EV_PACKET (may be null when payload_len is 0)
	uint32_t payload_len = 0;
	size_t skipped = 0;      // PKT_EV_RESYNC
	uint16_t crc_calc = 0;   // PKT_EV_CRC
	const char *error = nullptr; // PKT_EV_DECOMP, a static text
};

struct pkt_reader;

// capacity: buffer size in bytes, at least PKT_HDR_SIZE. Returns null when the
// capacity is too small or memory or the zstd context cannot be had.
pkt_reader *pkt_reader_create(size_t capacity = PKT_READER_CAP);
// Null is accepted.
void pkt_reader_destroy(pkt_reader *rd);

// Free space for a direct receive: returns its start and stores its size in
// *room (0 when the buffer is full; pkt_reader_next then frees room).
uint8_t *pkt_reader_space(pkt_reader *rd, size_t *room);
// Adds n bytes written into the space; -EINVAL (and nothing added) when n
// exceeds the room last reported.
int pkt_reader_commit(pkt_reader *rd, size_t n);
// Copies up to n bytes in and returns how many were taken; the caller feeds
// the rest after draining events with pkt_reader_next.
size_t pkt_reader_feed(pkt_reader *rd, const uint8_t *data, size_t n);

// Takes the next event from the bytes held: returns 1 with *ev filled, or 0
// when more bytes are needed. Call until it returns 0 after every feed.
int pkt_reader_next(pkt_reader *rd, pkt_event *ev);

struct pkt_reader_deleter {
	void operator()(pkt_reader *rd) const { pkt_reader_destroy(rd); }
};
using pkt_reader_ptr = std::unique_ptr<pkt_reader, pkt_reader_deleter>;
