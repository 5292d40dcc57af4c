// Stream output: packet building and the output threads.
#include "output.h"

#include "base/clock.h"
#include "headangle.h"
#include "hubstate.h"

#include <cmath>
#include <cstdio>

const outp_svr_spec OUTP_SVRS[OUTP_NSVRS] = {
	{4001, 0},
	{4002, 512000},
	{4003, 512000},
	{4010, 512000},
};

stream_server m_svrs[OUTP_NSVRS];
compbuf *m_comp_ldr;
compbuf *m_comp_coord;

namespace {

constexpr int64_t OUTP_CYCLE_US = 3000;
// Records per cycle and stream, so that one busy stream cannot starve the others.
constexpr int OUTP_ENC_PER_CYCLE = 5;
constexpr int OUTP_LDR_PER_CYCLE = 5;
constexpr int OUTP_IMG_PER_CYCLE = 1;
constexpr int OUTP_PTS_PER_CYCLE = 5;

} // namespace

int32_t outp_zero_msteps(double zero_steps)
{
	return hub_trunc_i32(zero_steps * 1000);
}

void outp_enc_packet(const enc_rec *r, int32_t spr, double zero_steps, uint8_t out[PKT_ENC_SIZE])
{
	enc_payload e;
	// Unsigned so that timestamps from the device cannot overflow the sum.
	e.report_real_us = static_cast<uint64_t>(r->report_us) + static_cast<uint64_t>(r->step_real_us) -
			   r->step_mono_us;
	e.steps_per_revolution = static_cast<uint32_t>(spr);
	e.zero_msteps = outp_zero_msteps(zero_steps);
	e.pos = r->millisteps / 1000;
	e.arcsec = calc_arcsec(r->millisteps, spr, zero_steps);
	e.step_real_us = r->step_real_us;
	e.step_mono_us = r->step_mono_us;
	pkt_build_enc(&e, out);
}

int outp_ldr_packet(compbuf *cb, std::vector<ldr_point> *scratch, const lidar_segm *s, uint8_t hdr[PKT_HDR_SIZE],
		    const uint8_t **payload, uint32_t *len)
{
	ldr_hdr h;
	h.ts_us = s->ts_us;
	h.match_state = static_cast<uint16_t>(s->match_state);
	h.arcsec = s->arcsec;
	h.millisteps = s->millisteps;
	h.scan = s->scan;
	h.raw16 = s->raw16;
	h.raw12 = s->raw12_div100 * 100;
	h.step_arcsec = s->step_arcsec;
	h.start_arcsec = s->start_arcsec;
	h.first_idx = s->first_idx;
	h.segm = static_cast<uint16_t>(s->segm);
	h.count = static_cast<uint16_t>(s->count);
	scratch->resize(s->count);
	for (uint32_t i = 0; i < s->count; i++)
		(*scratch)[i] = ldr_point{s->pts[i].dist_mm, s->pts[i].attr};
	// A count that does not fit the 16-bit field is refused by the builder (len 0).
	return pkt_build_ldr(cb, &h, scratch->data(), scratch->size(), hdr, payload, len);
}

int outp_img_packet(const cam_frame *f, uint8_t hdr[PKT_HDR_SIZE], uint8_t img[IMG_HDR_SIZE])
{
	img_hdr h;
	h.ts_us = static_cast<uint64_t>(f->ts_us);
	h.match_state = static_cast<uint16_t>(f->match_state);
	h.arcsec = f->arcsec;
	h.millisteps = f->millisteps;
	h.width = static_cast<uint16_t>(f->width);
	h.height = static_cast<uint16_t>(f->height);
	h.format = 1;
	h.size = f->size;
	return pkt_build_img(&h, f->data, f->size, hdr, img);
}

int outp_pts_packet(compbuf *cb, const pts_block *b, uint8_t hdr[PKT_HDR_SIZE], const uint8_t **payload,
		    uint32_t *len)
{
	pts_hdr h;
	h.ts_us = b->ts_us;
	h.arcsec = b->arcsec;
	h.scan = b->scan;
	h.segm = static_cast<uint16_t>(b->segm);
	h.format = static_cast<uint16_t>(b->format);
	h.count = static_cast<uint16_t>(b->count);
	return pkt_build_pts(cb, &h, b->pts(), b->count, hdr, payload, len);
}

namespace {

// Sends a header and its payload (none for a packet with len 0) as one packet.
void send_compressed(stream_server *svr, const uint8_t *hdr, const uint8_t *payload, uint32_t len)
{
	iovec iov[2] = {{const_cast<uint8_t *>(hdr), PKT_HDR_SIZE}, {const_cast<uint8_t *>(payload), len}};
	tcpsvr_writev(svr, iov, len ? 2 : 1);
}

// Records are consumed whether or not a client listens; building a packet that nobody
// receives is skipped.
void output_enc(stream_server *svr)
{
	for (int i = 0; i < OUTP_ENC_PER_CYCLE; i++) {
		enc_rec *r = sq_pop<enc_rec>(&g_calc2outp.enc);
		if (!r)
			break;
		if (tcpsvr_nclients(svr) > 0) {
			uint8_t pkt[PKT_ENC_SIZE];
			outp_enc_packet(r, m_coll_cfg.steps_per_revolution, coll_var_current().zero_steps, pkt);
			tcpsvr_write(svr, pkt, sizeof pkt);
		}
		rec_enc_free(r);
		g_ENC_cnt.fetch_sub(1, std::memory_order_relaxed);
	}
}

void output_ldr(stream_server *svr, std::vector<ldr_point> *scratch)
{
	for (int i = 0; i < OUTP_LDR_PER_CYCLE; i++) {
		lidar_segm *s = sq_pop<lidar_segm>(&g_calc2outp.ldr);
		if (!s)
			break;
		if (tcpsvr_nclients(svr) > 0) {
			uint8_t hdr[PKT_HDR_SIZE];
			const uint8_t *payload = nullptr;
			uint32_t len = 0;
			(void)outp_ldr_packet(m_comp_ldr, scratch, s, hdr, &payload, &len);
			send_compressed(svr, hdr, payload, len);
		}
		rec_segm_free(s);
		g_LDR_cnt.fetch_sub(1, std::memory_order_relaxed);
	}
}

void output_img(stream_server *svr)
{
	for (int i = 0; i < OUTP_IMG_PER_CYCLE; i++) {
		cam_frame *f = sq_pop<cam_frame>(&g_calc2outp.cam);
		if (!f)
			break;
		uint8_t hdr[PKT_HDR_SIZE];
		uint8_t img[IMG_HDR_SIZE];
		if (tcpsvr_nclients(svr) > 0 && outp_img_packet(f, hdr, img) == 0) {
			iovec iov[3] = {{hdr, sizeof hdr}, {img, sizeof img}, {f->data, f->size}};
			tcpsvr_writev(svr, iov, 3);
		}
		rec_cam_free(f);
		g_CAM_cnt.fetch_sub(1, std::memory_order_relaxed);
	}
}

void output_pts(stream_server *svr)
{
	for (int i = 0; i < OUTP_PTS_PER_CYCLE; i++) {
		pts_block *b = sq_pop<pts_block>(&g_calc2outp.pts);
		if (!b)
			break;
		if (tcpsvr_nclients(svr) > 0) {
			uint8_t hdr[PKT_HDR_SIZE];
			const uint8_t *payload = nullptr;
			uint32_t len = 0;
			(void)outp_pts_packet(m_comp_coord, b, hdr, &payload, &len);
			send_compressed(svr, hdr, payload, len);
		}
		pts_free(b);
		g_PTS_cnt.fetch_sub(1, std::memory_order_relaxed);
	}
}

} // namespace

void *thread_entry_output_main(void *)
{
	std::printf("Output main thread %d enter\n", hub_gettid());
	std::vector<ldr_point> scratch;
	while (outp_running.load(std::memory_order_relaxed)) {
		qor_sleep_us(OUTP_CYCLE_US);
		for (int i = OUTP_SVR_ENC; i <= OUTP_SVR_IMG; i++)
			(void)tcpsvr_read(&m_svrs[i]);
		output_enc(&m_svrs[OUTP_SVR_ENC]);
		output_ldr(&m_svrs[OUTP_SVR_LDR], &scratch);
		output_img(&m_svrs[OUTP_SVR_IMG]);
	}
	std::printf("Output main thread exit\n");
	return nullptr;
}

void *thread_entry_output_aux(void *)
{
	std::printf("Output aux thread %d enter\n", hub_gettid());
	while (outp_running.load(std::memory_order_relaxed)) {
		qor_sleep_us(OUTP_CYCLE_US);
		(void)tcpsvr_read(&m_svrs[OUTP_SVR_PTS]);
		output_pts(&m_svrs[OUTP_SVR_PTS]);
	}
	std::printf("Output aux thread exit\n");
	return nullptr;
}
