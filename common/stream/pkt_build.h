// Packet builders of the writer: payload bytes, CRC and the 12 header bytes of
// each packet kind, ready for the output threads to send.
#pragma once

#include "stream/compbuf.h"
#include "stream/pkt.h"

#include <cstddef>
#include <cstdint>

constexpr size_t PKT_ENC_SIZE = PKT_HDR_SIZE + ENC_PAYLOAD_SIZE;

// CRC of a packet whose payload is contiguous: the 4 little-endian bytes of
// `len`, then the `len` payload bytes.
uint16_t pkt_crc(const uint8_t *payload, uint32_t len);

// Header (with CRC) for `len` payload bytes as they will be sent.
void pkt_build_hdr(uint8_t type, uint8_t msg, const uint8_t *payload, uint32_t len, uint8_t *hdr_out);

// ENC packet, header then payload: PKT_ENC_SIZE bytes to `out`.
void pkt_build_enc(const enc_payload *e, uint8_t *out);

// IMG packet sent as three pieces: hdr_out (PKT_HDR_SIZE), img_out
// (IMG_HDR_SIZE), then the caller's JPEG bytes. The `size` written is jpeg_len,
// so that the header always agrees with the bytes sent. Returns 0, or -EINVAL
// when 32 + jpeg_len does not fit the 32-bit `len` (nothing is built).
int pkt_build_img(const img_hdr *h, const uint8_t *jpeg, uint32_t jpeg_len, uint8_t *hdr_out, uint8_t *img_out);

// LDR and PTS packets: the sub-header and the npts points are encoded into the
// compression buffer and compressed into one zstd frame. On success returns 0,
// *payload points at the frame inside `cb` (valid until its next use) and
// *len is its size.
// On failure a header for a packet with `len` 0 is still built, *payload is
// null and *len 0, and the code says why: -EINVAL when npts differs from the
// header's `count`, COMPBUF_E2BIG when the payload exceeds the input area,
// -EIO when compression fails. Sending that header is how the stream reports a
// lost packet; a truncated payload is never built.
int pkt_build_ldr(compbuf *cb, const ldr_hdr *h, const ldr_point *pts, size_t npts, uint8_t *hdr_out,
		  const uint8_t **payload, uint32_t *len);
int pkt_build_pts(compbuf *cb, const pts_hdr *h, const pts_point *pts, size_t npts, uint8_t *hdr_out,
		  const uint8_t **payload, uint32_t *len);
