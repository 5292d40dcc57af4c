// Collection threads: lidar intake, encoder history, camera intake, ageing and matching.
#include "collect.h"

#include "base/clock.h"
#include "camcap.h"
#include "encoder.h"
#include "headangle.h"
#include "lidarlink.h"
#include "records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr int64_t COLL_AUX_SLEEP_US = 200;
constexpr int64_t COLL_MAIN_SLEEP_US = 1000;
constexpr int64_t COLL_CAM_WAIT_US = 1000;
constexpr int64_t COLL_STAT_US = 999999;

// now - t on 64-bit wrapping arithmetic: a timestamp from a device cannot make it undefined.
int64_t age_of(int64_t now, uint64_t t)
{
	return static_cast<int64_t>(static_cast<uint64_t>(now) - t);
}

uint32_t mono_sec(void)
{
	return static_cast<uint32_t>(qor_mono_us() / 1000000);
}

// Takes the first record of `q` when `pred` holds for it. The lock covers the look and
// the unlink, not the caller's work; Coll main is the only one taking records out, so
// the record unlinked is the one looked at.
template <typename T, typename Pred> T *sq_pop_if(shared_queue *q, Pred pred)
{
	{
		std::lock_guard<std::mutex> g(q->lock);
		if (!q->first || !pred(qrecord<T>(q->first)))
			return nullptr;
	}
	return sq_pop<T>(q);
}

template <typename T, typename Pred> T *lq_pop_if(local_queue *q, Pred pred)
{
	if (!q->first || !pred(qrecord<T>(q->first)))
		return nullptr;
	return lq_pop<T>(q);
}

// Frees what `pop` hands out; returns how many, each one also taken off `live`.
template <typename T, typename Pop> uint32_t free_all(Pop pop, void (*free_fn)(T *), std::atomic<int> *live)
{
	uint32_t n = 0;
	while (T *r = pop()) {
		free_fn(r);
		live->fetch_sub(1, std::memory_order_relaxed);
		n++;
	}
	return n;
}

// Gives a segment or frame its encoder position and head angle at `ts`, if known.
template <typename T>
void match_one(T *r, const local_queue *history, int64_t ts, int use_mono, int32_t spr, double zero_steps,
	       uint32_t *matched, uint32_t *unmatched)
{
	int32_t p = interp_millisteps_by_syncts(history, ts, use_mono, spr);
	if (p >= 0) {
		r->millisteps = p;
		r->match_state = REC_MATCHED;
		r->arcsec = calc_arcsec(p, spr, zero_steps);
		(*matched)++;
	} else {
		r->match_state = REC_UNMATCHED;
		(*unmatched)++;
	}
}

} // namespace

bool coll_is_stale(int64_t age_us)
{
	return age_us > COLL_STALE_AGE_US || age_us < -COLL_STALE_AGE_US;
}

uint32_t coll_drop_segms(shared_queue *list, int64_t now_real, std::atomic<int> *live)
{
	auto stale = [now_real](const lidar_segm *s) { return coll_is_stale(age_of(now_real, s->ts_us)); };
	return free_all<lidar_segm>([&] { return sq_pop_if<lidar_segm>(list, stale); }, rec_segm_free, live);
}

bool coll_cam_reopen_due(bool open, int64_t last_dequeue_us, int64_t last_try_us, int64_t now_mono)
{
	if (now_mono - last_try_us < COLL_CAM_RETRY_US)
		return false;
	return !open || now_mono - last_dequeue_us > COLL_CAM_STALL_US;
}

uint32_t coll_drop_frames(local_queue *wait, int64_t now_mono, std::atomic<int> *live)
{
	auto stale = [now_mono](const cam_frame *f) {
		return coll_is_stale(age_of(now_mono, static_cast<uint64_t>(f->ts_us)));
	};
	return free_all<cam_frame>([&] { return lq_pop_if<cam_frame>(wait, stale); }, rec_cam_free, live);
}

uint32_t coll_drop_encs(local_queue *history, int64_t now_mono, std::atomic<int> *live)
{
	auto stale = [now_mono](const enc_rec *r) {
		return coll_is_stale(age_of(now_mono, static_cast<uint64_t>(r->report_us)));
	};
	return free_all<enc_rec>([&] { return lq_pop_if<enc_rec>(history, stale); }, rec_enc_free, live);
}

void coll_match_segms(shared_queue *list, const local_queue *history, int64_t now_real, int32_t spr,
		      double zero_steps, shared_queue *out, uint32_t *matched, uint32_t *unmatched)
{
	auto due = [now_real](const lidar_segm *s) { return age_of(now_real, s->ts_us) >= COLL_MATCH_AGE_US; };
	while (lidar_segm *s = sq_pop_if<lidar_segm>(list, due)) {
		match_one(s, history, static_cast<int64_t>(s->ts_us), 0, spr, zero_steps, matched, unmatched);
		sq_append(out, qnode_of(s));
	}
}

void coll_match_frames(local_queue *wait, const local_queue *history, int64_t now_mono, int32_t spr,
		       double zero_steps, shared_queue *out, uint32_t *matched, uint32_t *unmatched)
{
	auto due = [now_mono](const cam_frame *f) {
		return age_of(now_mono, static_cast<uint64_t>(f->ts_us)) >= COLL_MATCH_AGE_US;
	};
	while (cam_frame *f = lq_pop_if<cam_frame>(wait, due)) {
		match_one(f, history, f->ts_us, 1, spr, zero_steps, matched, unmatched);
		sq_append(out, qnode_of(f));
	}
}

void coll_free_encs(local_queue *q, std::atomic<int> *live)
{
	(void)free_all<enc_rec>([q] { return lq_pop<enc_rec>(q); }, rec_enc_free, live);
}

void coll_free_frames(local_queue *q, std::atomic<int> *live)
{
	(void)free_all<cam_frame>([q] { return lq_pop<cam_frame>(q); }, rec_cam_free, live);
}

void *thread_entry_collect_aux(void *arg)
{
	auto *args = static_cast<coll_args *>(arg);
	std::printf("Coll aux thread %d enter\n", hub_gettid());
	local_queue pollq;
	while (coll_running.load(std::memory_order_relaxed)) {
		qor_sleep_us(COLL_AUX_SLEEP_US);
		int n = lidarlink_poll(args->link, &pollq);
		if (n > 0) {
			g_LDR_cnt.fetch_add(n, std::memory_order_relaxed);
			m_stat.ldr_sec.store(mono_sec(), std::memory_order_relaxed);
			if (n > 2)
				std::printf("Coll: lidarlink_poll ret=%d\n", n);
		}
		while (lidar_segm *s = lq_pop<lidar_segm>(&pollq)) {
			if (m_coll_ctl.load(std::memory_order_relaxed)) {
				sq_append(&m_ldrlist, qnode_of(s));
			} else {
				rec_segm_free(s);
				g_LDR_cnt.fetch_sub(1, std::memory_order_relaxed);
			}
		}
	}
	std::printf("Coll aux thread exit\n");
	return nullptr;
}

namespace {

// Coll main's own state: the encoder history, the camera waiting list and the counters
// belong to this thread alone.
struct coll_main {
	coll_args *args;
	local_queue history;
	local_queue camwait;
	coll_counters cnt{};
	int64_t last_enc_us = 0; // report time of the last copy handed to Calc
	bool enc_failed = false;
	int64_t cam_try_us = 0;  // last camera (re)open attempt, monotonic µs
	bool cam_lost = false;   // the camera is gone; its loss has been reported
	int64_t stat_us = 0;
};

void print_stat(coll_main *c, int64_t now_mono)
{
	int ldr_list;
	{
		std::lock_guard<std::mutex> g(m_ldrlist.lock);
		ldr_list = m_ldrlist.count.load(std::memory_order_relaxed);
	}
	coll_var var = coll_var_current();
	int32_t pos = m_stat.enc_millisteps.load(std::memory_order_relaxed);
	double degs = calc_arcsec(pos, m_coll_cfg.steps_per_revolution, var.zero_steps) / 3600.0;
	const coll_counters &k = c->cnt;
	std::printf("Coll(%d) %.6lf LDR: M=%u U=%u D=%u CAM: M=%u U=%u D=%u List: ENC=%d LDR=%d CAM=%d "
		    "degs=%.4lf\n",
		    m_coll_ctl.load(std::memory_order_relaxed), static_cast<double>(now_mono) / 1e6, k.ldr_m,
		    k.ldr_u, k.ldr_d, k.cam_m, k.cam_u, k.cam_d, c->history.count, ldr_list, c->camwait.count,
		    degs);
}

void dump_to_calc(const enc_rec *r)
{
	enc_rec *copy = rec_enc_dup(r);
	if (!copy)
		return; // the copy is skipped; the next step or report sends another
	g_ENC_cnt.fetch_add(1, std::memory_order_relaxed);
	sq_append(&g_coll2calc.enc, qnode_of(copy));
}

// Closes a silent camera and opens it again, or retries one that could not be opened.
// Only Coll main uses the camera while the service runs; main closes the one left
// in m_args after this thread has been joined.
void camera_recover(coll_main *c, int64_t now_mono)
{
	camcap *cam = c->args->cam;
	if (!coll_cam_reopen_due(cam != nullptr, cam ? cam->last_dequeue_us : 0, c->cam_try_us, now_mono))
		return;
	c->cam_try_us = now_mono;
	if (cam) {
		std::fprintf(stderr, "camera delivers no frames, reopening it\n");
		camcap_close(cam);
		c->args->cam = nullptr;
	}
	int err = 0;
	// Attempts repeat every few seconds while the camera is away: only the first
	// failure of an outage is reported.
	cam = camcap_open(m_coll_cfg.cam_device, m_coll_cfg.cam_width, m_coll_cfg.cam_height, &err,
			  m_coll_cfg.cam_fps, false);
	if (!cam) {
		if (!c->cam_lost)
			std::fprintf(stderr, "cannot open camera device, %s\n", std::strerror(err));
		c->cam_lost = true;
		return;
	}
	std::printf("camera device opened\n");
	c->cam_lost = false;
	c->args->cam = cam;
}

void camera_intake(coll_main *c)
{
	cam_frame *f = camcap_take_frame(c->args->cam, COLL_CAM_WAIT_US);
	if (!f)
		return;
	g_CAM_cnt.fetch_add(1, std::memory_order_relaxed);
	m_stat.cam_sec.store(mono_sec(), std::memory_order_relaxed);
	if (m_coll_ctl.load(std::memory_order_relaxed)) {
		lq_append(&c->camwait, qnode_of(f));
	} else {
		rec_cam_free(f);
		g_CAM_cnt.fetch_sub(1, std::memory_order_relaxed);
	}
}

void encoder_intake(coll_main *c)
{
	encoder_event ev[ENCODER_EVENTS_PER_READ];
	int nev = 0;
	ssize_t n = encoder_read_events(c->args->enc_fd, ev, &nev);
	if (n == -EAGAIN || n == 0)
		return;
	if (n < 0) {
		// The other steps go on without the encoder: segments and frames are then
		// handed on unmatched, and the activity check reports the encoder inactive.
		errno = static_cast<int>(-n);
		std::perror("read from encoder fd");
		c->enc_failed = true;
		return;
	}
	m_stat.enc_sec.store(mono_sec(), std::memory_order_relaxed);
	for (int i = 0; i < nev; i++) {
		encoder_rule_out out;
		int rc = encoder_apply_event(&c->history, &ev[i], &c->last_enc_us, &out);
		if (out.added) {
			m_stat.enc_millisteps.store(static_cast<int32_t>(out.added->millisteps),
						    std::memory_order_relaxed);
			g_ENC_cnt.fetch_add(1, std::memory_order_relaxed);
		}
		if (out.log)
			encoder_print_event(stdout, "Coll ", &ev[i]);
		if (rc == 0 && out.to_calc)
			dump_to_calc(out.to_calc);
	}
}

void coll_main_step(coll_main *c)
{
	qor_sleep_us(COLL_MAIN_SLEEP_US);
	int64_t now_real = qor_real_us();
	int64_t now_mono = qor_mono_us();
	if (now_mono - c->stat_us > COLL_STAT_US) {
		print_stat(c, now_mono);
		c->stat_us = now_mono;
	}
	coll_counters &k = c->cnt;
	int32_t spr = m_coll_cfg.steps_per_revolution;
	k.ldr_d += coll_drop_segms(&m_ldrlist, now_real, &g_LDR_cnt);
	coll_drop_encs(&c->history, now_mono, &g_ENC_cnt);
	k.cam_d += coll_drop_frames(&c->camwait, now_mono, &g_CAM_cnt);
	double zero_steps = coll_var_current().zero_steps;
	coll_match_frames(&c->camwait, &c->history, now_mono, spr, zero_steps, &g_coll2calc.cam, &k.cam_m,
			  &k.cam_u);
	coll_match_segms(&m_ldrlist, &c->history, now_real, spr, zero_steps, &g_coll2calc.ldr, &k.ldr_m,
			 &k.ldr_u);
	camera_recover(c, now_mono);
	if (c->args->cam)
		camera_intake(c);
	if (!c->enc_failed)
		encoder_intake(c);
}

} // namespace

void *thread_entry_collect_main(void *arg)
{
	coll_main c;
	c.args = static_cast<coll_args *>(arg);
	std::printf("Coll main thread %d enter\n", hub_gettid());
	c.stat_us = qor_mono_us();
	// A camera that failed at start-up was reported there; the first retry is one
	// interval later.
	c.cam_try_us = c.stat_us;
	c.cam_lost = c.args->cam == nullptr;
	while (coll_running.load(std::memory_order_relaxed))
		coll_main_step(&c);
	std::printf("Coll main thread exit\n");
	coll_free_encs(&c.history, &g_ENC_cnt);
	coll_free_frames(&c.camwait, &g_CAM_cnt);
	return nullptr;
}
