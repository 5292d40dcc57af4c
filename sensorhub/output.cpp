// Stream output: packet building and the output threads.
#include "output.h"

#include "headangle.h"
#include "hubstate.h"
#include "liverec.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>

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
	tcpsvr_send(svr, iov, len ? 2 : 1);
}

// Takes up to `bound` records of one kind from `q` and sends each as a packet through
// `send`. Records are consumed whether or not a client listens; building a packet that
// nobody receives is skipped. The handle frees each record and takes it off its counter.
template <typename T, typename Send> void output_stream(shared_queue *q, int bound, stream_server *svr, Send send)
{
	for (int i = 0; i < bound; i++) {
		live_ptr<T> r = live_pop<T>(q);
		if (!r)
			break;
		if (tcpsvr_nclients(svr) > 0)
			send(svr, r.get());
	}
}

void send_enc(stream_server *svr, const enc_rec *r)
{
	uint8_t pkt[PKT_ENC_SIZE];
	outp_enc_packet(r, m_coll_cfg.steps_per_revolution, coll_var_current().zero_steps, pkt);
	iovec iov = {pkt, sizeof pkt};
	tcpsvr_send(svr, &iov, 1);
}

void send_img(stream_server *svr, const cam_frame *f)
{
	uint8_t hdr[PKT_HDR_SIZE];
	uint8_t img[IMG_HDR_SIZE];
	if (outp_img_packet(f, hdr, img) != 0)
		return;
	iovec iov[3] = {{hdr, sizeof hdr}, {img, sizeof img}, {const_cast<uint8_t *>(f->data), f->size}};
	tcpsvr_send(svr, iov, 3);
}

void send_pts(stream_server *svr, const pts_block *b)
{
	uint8_t hdr[PKT_HDR_SIZE];
	const uint8_t *payload = nullptr;
	uint32_t len = 0;
	(void)outp_pts_packet(m_comp_coord, b, hdr, &payload, &len);
	send_compressed(svr, hdr, payload, len);
}

// One output thread's sleep: until a record is queued for it (its wake-up signal), a
// client connects to one of its servers or one of its clients sends or leaves. The
// servers with events are served here: accept, read and discard, close the gone. A
// thread with records left behind only looks (`sleep` false), so that clients come and
// go also while it is busy.
void output_wait(wake_sig *wake, stream_server *svrs, int nsvrs, bool sleep)
{
	pollfd fds[1 + OUTP_NSVRS * TCPSVR_NPOLL];
	fds[0] = {wake_fd(wake), POLLIN, 0};
	for (int i = 0; i < nsvrs; i++)
		tcpsvr_poll_fds(&svrs[i], &fds[1 + i * TCPSVR_NPOLL]);
	nfds_t n = static_cast<nfds_t>(1 + nsvrs * TCPSVR_NPOLL);
	// A sleep ends only by an event: a stop raises the signal too.
	if (wake_poll(fds, n, sleep ? -1 : 0) <= 0)
		return;
	if (fds[0].revents)
		(void)wake_clear(wake);
	for (int i = 0; i < nsvrs; i++)
		(void)tcpsvr_serve(&svrs[i], &fds[1 + i * TCPSVR_NPOLL]);
}

bool any_queued(std::initializer_list<const shared_queue *> qs)
{
	for (const shared_queue *q : qs)
		if (q->count.load() > 0)
			return true;
	return false;
}

} // namespace

// Each round serves the clients and sends a bounded number of records of each kind, so
// that one busy stream cannot starve the others; a round that leaves records behind is
// followed by the next at once, one that leaves none by a sleep until there is work.
void *thread_entry_output_main(void *)
{
	std::printf("Output main thread %d enter\n", hub_gettid());
	std::vector<ldr_point> scratch;
	auto send_ldr = [&scratch](stream_server *svr, const lidar_segm *s) {
		uint8_t hdr[PKT_HDR_SIZE];
		const uint8_t *payload = nullptr;
		uint32_t len = 0;
		(void)outp_ldr_packet(m_comp_ldr, &scratch, s, hdr, &payload, &len);
		send_compressed(svr, hdr, payload, len);
	};
	bool left = false;
	while (outp_running.load(std::memory_order_relaxed)) {
		output_wait(&g_wake.outp_main, &m_svrs[OUTP_SVR_ENC], OUTP_SVR_IMG + 1, !left);
		output_stream<enc_rec>(&g_calc2outp.enc, OUTP_ENC_PER_CYCLE, &m_svrs[OUTP_SVR_ENC], send_enc);
		output_stream<lidar_segm>(&g_calc2outp.ldr, OUTP_LDR_PER_CYCLE, &m_svrs[OUTP_SVR_LDR], send_ldr);
		output_stream<cam_frame>(&g_calc2outp.cam, OUTP_IMG_PER_CYCLE, &m_svrs[OUTP_SVR_IMG], send_img);
		left = any_queued({&g_calc2outp.enc, &g_calc2outp.ldr, &g_calc2outp.cam});
	}
	std::printf("Output main thread exit\n");
	return nullptr;
}

void *thread_entry_output_aux(void *)
{
	std::printf("Output aux thread %d enter\n", hub_gettid());
	bool left = false;
	while (outp_running.load(std::memory_order_relaxed)) {
		output_wait(&g_wake.outp_aux, &m_svrs[OUTP_SVR_PTS], 1, !left);
		output_stream<pts_block>(&g_calc2outp.pts, OUTP_PTS_PER_CYCLE, &m_svrs[OUTP_SVR_PTS], send_pts);
		left = any_queued({&g_calc2outp.pts});
	}
	std::printf("Output aux thread exit\n");
	return nullptr;
}
