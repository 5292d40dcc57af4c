// Stream packet layout shared by the sensorhub output threads (writer) and
// streamview (reader): the 12-byte packet header and the four payloads.
//
// Every structure is encoded and decoded field by field in little-endian order;
// the C++ structs below are plain records, never copied to or from the wire
// whole. Reserved wire fields are not in the structs: encoders write them as 0
// and decoders ignore them.
//
// Decoders take the bytes and their count and return 0, or -EINVAL when the
// count does not match the layout; they never read past `n`.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PKT_HDR_SIZE = 12;
constexpr uint8_t PKT_SYNC0 = 0xCA;
constexpr uint8_t PKT_SYNC1 = 0xFE;
constexpr uint16_t PKT_SYNC = 0xFECA; // as a little-endian u16

// Bit 7 of `type`: the payload is one zstd frame. Bits 0-6 are a format number
// that readers do not interpret.
constexpr uint8_t PKT_TYPE_ZSTD = 0x80;
constexpr uint8_t PKT_TYPE_ENC = 0x01;
constexpr uint8_t PKT_TYPE_LDR = 0x81;
constexpr uint8_t PKT_TYPE_IMG = 0x01;
constexpr uint8_t PKT_TYPE_PTS = 0x82;

constexpr uint8_t PKT_MSG_ENC = 'E';
constexpr uint8_t PKT_MSG_LDR = 'L';
constexpr uint8_t PKT_MSG_IMG = 'V';
constexpr uint8_t PKT_MSG_PTS = 'P';

// Largest uncompressed payload of one packet: the input area of the writer's
// compression buffer. Readers refuse frames that claim more.
constexpr uint32_t PKT_PAYLOAD_MAX = 512000;

constexpr size_t ENC_PAYLOAD_SIZE = 40;
constexpr size_t LDR_HDR_SIZE = 48;
constexpr size_t LDR_POINT_SIZE = 8;
constexpr size_t IMG_HDR_SIZE = 32;
constexpr size_t PTS_HDR_SIZE = 24;
constexpr size_t PTS_POINT_SIZE = 16;

struct pkt_hdr {
	uint16_t sync = PKT_SYNC;
	uint8_t type = 0;
	uint8_t msg = 0;
	uint16_t crc = 0; // over the 4 bytes of `len` and the payload as sent
	uint32_t len = 0; // payload bytes as sent (compressed size for zstd payloads)
};

// ENC payload: one encoder record.
struct enc_payload {
	uint64_t report_real_us = 0;
	uint32_t steps_per_revolution = 0;
	int32_t zero_msteps = 0;
	uint32_t pos = 0;
	int32_t arcsec = 0;
	int64_t step_real_us = 0;
	uint64_t step_mono_us = 0;
};

// LDR payload (after decompression): ldr_hdr, then `count` ldr_point.
struct ldr_hdr {
	uint64_t ts_us = 0;
	uint16_t match_state = 0;
	int32_t arcsec = 0;
	int32_t millisteps = 0;
	uint32_t scan = 0;
	uint32_t raw16 = 0;
	uint32_t raw12 = 0; // the segment's raw12_div100 times 100
	int32_t step_arcsec = 0;
	int32_t start_arcsec = 0;
	uint32_t first_idx = 0;
	uint16_t segm = 0;
	uint16_t count = 0;
};

struct ldr_point {
	uint32_t dist_mm = 0;
	uint32_t attr = 0;
};

// IMG payload: img_hdr, then `size` JPEG bytes.
struct img_hdr {
	uint64_t ts_us = 0;
	uint16_t match_state = 0;
	int32_t arcsec = 0;
	int32_t millisteps = 0;
	uint16_t width = 0;
	uint16_t height = 0;
	uint16_t format = 1;
	uint32_t size = 0;
};

// PTS payload (after decompression): pts_hdr, then `count` pts_point.
struct pts_hdr {
	uint64_t ts_us = 0;
	int32_t arcsec = 0;
	uint32_t scan = 0;
	uint16_t segm = 0;
	uint16_t format = 1;
	uint16_t count = 0;
};

struct pts_point {
	int32_t x = 0;
	int32_t y = 0;
	int32_t z = 0;
	uint32_t attr = 0;
};

// Encoders write exactly the structure's size (PKT_HDR_SIZE, ENC_PAYLOAD_SIZE, ...) to `out`.
void pkt_hdr_encode(const pkt_hdr *h, uint8_t *out);
// Decodes the first PKT_HDR_SIZE of n bytes; the sync is reported, not checked.
int pkt_hdr_decode(const uint8_t *p, size_t n, pkt_hdr *h);

void pkt_enc_encode(const enc_payload *e, uint8_t *out);
// n must be ENC_PAYLOAD_SIZE.
int pkt_enc_decode(const uint8_t *p, size_t n, enc_payload *e);

void pkt_ldr_hdr_encode(const ldr_hdr *h, uint8_t *out);
void pkt_ldr_point_encode(const ldr_point *pt, uint8_t *out);
// Decodes the header of a whole LDR payload; n must be LDR_HDR_SIZE + count points,
// so that every point below `count` can then be read.
int pkt_ldr_decode(const uint8_t *p, size_t n, ldr_hdr *h);
// Point i of an LDR payload of n bytes; -EINVAL when it lies beyond n.
int pkt_ldr_point_at(const uint8_t *p, size_t n, size_t i, ldr_point *pt);

void pkt_img_hdr_encode(const img_hdr *h, uint8_t *out);
// Decodes an IMG payload; n must be IMG_HDR_SIZE + `size`. `jpeg` (may be null)
// receives the start of the JPEG bytes inside p.
int pkt_img_decode(const uint8_t *p, size_t n, img_hdr *h, const uint8_t **jpeg);

void pkt_pts_hdr_encode(const pts_hdr *h, uint8_t *out);
void pkt_pts_point_encode(const pts_point *pt, uint8_t *out);
// As pkt_ldr_decode, for PTS payloads.
int pkt_pts_decode(const uint8_t *p, size_t n, pts_hdr *h);
int pkt_pts_point_at(const uint8_t *p, size_t n, size_t i, pts_point *pt);
