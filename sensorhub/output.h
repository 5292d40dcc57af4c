// Stream output: the packets of the four streams built from the pipeline records, and
// the two output threads that send them. Output main serves the encoder, lidar and
// camera ports, Output aux the point port.
#pragma once

#include "calc.h"
#include "records.h"
#include "stream/compbuf.h"
#include "stream/pkt.h"
#include "stream/pkt_build.h"
#include "tcpsvr.h"

#include <cstdint>
#include <vector>

enum {
	OUTP_SVR_ENC = 0,
	OUTP_SVR_LDR = 1,
	OUTP_SVR_IMG = 2,
	OUTP_SVR_PTS = 3,
	OUTP_NSVRS = 4,
};

struct outp_svr_spec {
	int port;
	int sndbuf_req;
};
extern const outp_svr_spec OUTP_SVRS[OUTP_NSVRS];

// Owned by main, used by the output threads while outp_running is set.
extern stream_server m_svrs[OUTP_NSVRS];
extern compbuf *m_comp_ldr;
extern compbuf *m_comp_coord;

// zero_steps in thousandths of a step, truncated; saturated at the int32 limits (0 for NaN).
int32_t outp_zero_msteps(double zero_steps);

// The ENC packet (header and 40-byte payload) of an encoder record.
void outp_enc_packet(const enc_rec *r, int32_t spr, double zero_steps, uint8_t out[PKT_ENC_SIZE]);

// The LDR packet of a segment: `hdr` is filled, *payload and *len give the compressed
// bytes inside `cb`. On failure the header is that of a packet with len 0 (*payload null)
// and the code is returned. `scratch` is reused for the points between calls.
int outp_ldr_packet(compbuf *cb, std::vector<ldr_point> *scratch, const lidar_segm *s, uint8_t hdr[PKT_HDR_SIZE],
		    const uint8_t **payload, uint32_t *len);

// The IMG packet of a frame: packet header and image header; the JPEG bytes follow from
// the frame itself. Returns 0 or -EINVAL (a frame too large for one packet).
int outp_img_packet(const cam_frame *f, uint8_t hdr[PKT_HDR_SIZE], uint8_t img[IMG_HDR_SIZE]);

// The PTS packet of a points block, as outp_ldr_packet.
int outp_pts_packet(compbuf *cb, const pts_block *b, uint8_t hdr[PKT_HDR_SIZE], const uint8_t **payload,
		    uint32_t *len);

// Thread entries (argument unused); they run while outp_running is set.
void *thread_entry_output_main(void *arg);
void *thread_entry_output_aux(void *arg);
