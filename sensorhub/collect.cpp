// Collection threads: lidar intake, encoder history, camera intake, ageing and matching.
#include "collect.h"

#include "base/clock.h"
#include "camcap.h"
#include "encoder.h"
#include "headangle.h"
#include "lidarlink.h"
#include "liverec.h"
#include "records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace {

constexpr int64_t COLL_STAT_US = 999999;
// A record that falls due is handed on within this much more when no encoder batch is
// pending (see COLL_MERGE_US), so that records falling due close together go in one round.
constexpr int64_t COLL_DUE_SLACK_US = 2000;
// With collection off nothing waits on the lidar's receive stamps, so that a waiting
// station need not wake for every frame: the lidar's socket is then read at most this
// often, in batches (its buffer holds many times 50 ms of frames). Switching collection
// on ends the pause at once (the switch raises the thread).
constexpr int64_t COLL_IDLE_BATCH_US = 50000;
// The encoder's reports carry their own times, so Coll main reads them in batches, once
// m_args.enc_pause_us has passed since the last read that found some (no more gather
// than one read takes). A record that falls due meanwhile waits for that read when it
// comes at most this much later, so that one round hands on both: the latency grows by
// at most this much (within the match wait's allowance) while the rounds, and the
// rounds of Calc and the output threads behind them, follow the batches.
constexpr int64_t COLL_MERGE_US = 8000;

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
template <typename T, typename Pop> uint32_t free_all(Pop pop, std::atomic<int> *live)
{
	uint32_t n = 0;
	while (live_ptr<T> r = live_own(pop(), live))
		n++;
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
	return free_all<lidar_segm>([&] { return sq_pop_if<lidar_segm>(list, stale); }, live);
}

bool coll_cam_reopen_due(bool open, int64_t last_dequeue_us, int64_t last_try_us, int64_t now_mono)
{
	if (now_mono - last_try_us < COLL_CAM_RETRY_US)
		return false;
	return !open || now_mono - last_dequeue_us > COLL_CAM_STALL_US;
}

int64_t coll_cam_check_at(bool open, int64_t last_dequeue_us, int64_t last_try_us)
{
	int64_t at = last_try_us + COLL_CAM_RETRY_US;
	if (open && last_dequeue_us + COLL_CAM_STALL_US + 1 > at)
		at = last_dequeue_us + COLL_CAM_STALL_US + 1;
	return at;
}

namespace {

// µs until a record of age `age_us` reaches `due_age`; stale records are due at once,
// since the next round drops them.
int64_t due_in(int64_t age_us, int64_t due_age)
{
	if (coll_is_stale(age_us) || age_us >= due_age)
		return 0;
	return due_age - age_us;
}

void take_min(int64_t *best, int64_t v)
{
	if (*best < 0 || v < *best)
		*best = v;
}

// µs until a record stamped `ts` (age `age_us`) under hold_after `hold_after` is taken
// by the match step: as due_in, unless the hold keeps it past its match age.
int64_t match_in(int64_t age_us, int64_t ts, int64_t hold_after, int64_t lapse_in)
{
	const int64_t in = due_in(age_us, COLL_MATCH_AGE_US);
	if (in > 0 || coll_is_stale(age_us) || ts <= hold_after)
		return in;
	const int64_t bound = due_in(age_us, COLL_HOLD_AGE_US);
	return lapse_in < bound ? (lapse_in < 0 ? 0 : lapse_in) : bound;
}

} // namespace

int64_t coll_next_due_us(const uint64_t *segm_ts, const int64_t *frame_ts, const int64_t *enc_report,
			 int64_t now_real, int64_t now_mono, const coll_hold *hold)
{
	const coll_hold &h = hold ? *hold : COLL_HOLD_NONE;
	// A hold that lapses only with new reports: the wait for the device ends it.
	const int64_t lapse_in = h.lapse_mono == COLL_NO_HOLD ? INT64_MAX : h.lapse_mono - now_mono;
	int64_t best = -1;
	if (segm_ts)
		take_min(&best, match_in(age_of(now_real, *segm_ts), static_cast<int64_t>(*segm_ts), h.real, lapse_in));
	if (frame_ts)
		take_min(&best, match_in(age_of(now_mono, static_cast<uint64_t>(*frame_ts)), *frame_ts, h.mono, lapse_in));
	// Dropped once its age exceeds the limit: one microsecond past it.
	if (enc_report)
		take_min(&best, due_in(age_of(now_mono, static_cast<uint64_t>(*enc_report)), COLL_STALE_AGE_US + 1));
	return best;
}

uint32_t coll_drop_frames(local_queue *wait, int64_t now_mono, std::atomic<int> *live)
{
	auto stale = [now_mono](const cam_frame *f) {
		return coll_is_stale(age_of(now_mono, static_cast<uint64_t>(f->ts_us)));
	};
	return free_all<cam_frame>([&] { return lq_pop_if<cam_frame>(wait, stale); }, live);
}

uint32_t coll_drop_encs(local_queue *history, int64_t now_mono, std::atomic<int> *live)
{
	auto stale = [now_mono](const enc_rec *r) {
		return coll_is_stale(age_of(now_mono, static_cast<uint64_t>(r->report_us)));
	};
	return free_all<enc_rec>([&] { return lq_pop_if<enc_rec>(history, stale); }, live);
}

bool coll_match_segms(shared_queue *list, const local_queue *history, int64_t now_real, int64_t hold_after,
		      int32_t spr, double zero_steps, shared_queue *out, uint32_t *matched, uint32_t *unmatched)
{
	// The look that ends the loop tells whether a due segment was held; an empty list
	// ends it without a look.
	bool held = false;
	auto ready = [&](const lidar_segm *s) {
		const int64_t age = age_of(now_real, s->ts_us);
		const bool due = age >= COLL_MATCH_AGE_US;
		held = due && static_cast<int64_t>(s->ts_us) > hold_after && age < COLL_HOLD_AGE_US;
		return due && !held;
	};
	while (lidar_segm *s = sq_pop_if<lidar_segm>(list, ready)) {
		match_one(s, history, static_cast<int64_t>(s->ts_us), 0, spr, zero_steps, matched, unmatched);
		sq_append(out, qnode_of(s));
	}
	return held;
}

bool coll_match_frames(local_queue *wait, const local_queue *history, int64_t now_mono, int64_t hold_after,
		       int32_t spr, double zero_steps, shared_queue *out, uint32_t *matched, uint32_t *unmatched)
{
	bool held = false; // as for the segments
	auto ready = [&](const cam_frame *f) {
		const int64_t age = age_of(now_mono, static_cast<uint64_t>(f->ts_us));
		const bool due = age >= COLL_MATCH_AGE_US;
		held = due && f->ts_us > hold_after && age < COLL_HOLD_AGE_US;
		return due && !held;
	};
	while (cam_frame *f = lq_pop_if<cam_frame>(wait, ready)) {
		match_one(f, history, f->ts_us, 1, spr, zero_steps, matched, unmatched);
		sq_append(out, qnode_of(f));
	}
	return held;
}

coll_hold coll_hold_from(const enc_rec *last, bool stepped, bool more, int64_t known_us, int64_t now_mono,
			 int64_t real_off)
{
	// The match steps hold what is stamped after `hold_after`: one µs before the step
	// holds the records at the step's own time, which are interpolated towards the next.
	if (stepped && last) {
		const int64_t step = static_cast<int64_t>(last->step_mono_us);
		const int64_t lapse = more ? COLL_NO_HOLD : step + COLL_SILENT_HOLD_US;
		if (now_mono < lapse)
			return {step - 1, last->step_real_us - 1, lapse};
	}
	if (more)
		return {known_us, known_us + real_off, COLL_NO_HOLD};
	return COLL_HOLD_NONE;
}

void coll_free_encs(local_queue *q, std::atomic<int> *live)
{
	(void)free_all<enc_rec>([q] { return lq_pop<enc_rec>(q); }, live);
}

void coll_free_frames(local_queue *q, std::atomic<int> *live)
{
	(void)free_all<cam_frame>([q] { return lq_pop<cam_frame>(q); }, live);
}

// Sleeps until the lidar link has something to do: data, a connect that completes, one of
// its timers, or a stop. While `pause_us` is not negative, data waits in the socket that
// long. Returns true when the socket was left unwatched.
static bool coll_aux_wait(lidarlink *link, int64_t pause_us)
{
	pollfd p[2] = {{wake_fd(&g_wake.coll_aux), POLLIN, 0}, lidarlink_wait_fd(link)};
	int64_t t = lidarlink_wait_us(link, tcplink_now());
	const bool paused = pause_us >= 0 && p[1].events == POLLIN;
	if (paused) {
		p[1].fd = -1;
		if (t < 0 || pause_us < t)
			t = pause_us;
	}
	if (wake_poll(p, 2, t) > 0 && p[0].revents)
		(void)wake_clear(&g_wake.coll_aux);
	return paused;
}

void *thread_entry_collect_aux(void *arg)
{
	auto *args = static_cast<coll_args *>(arg);
	std::printf("Coll aux thread %d enter\n", hub_gettid());
	local_queue pollq;
	int64_t batch_at = 0; // monotonic µs; collection off: the socket is read from then on
	// Frames that waited in the socket share the stamp of the receive that takes them,
	// so their segments would be dated late: none of them is handed on, even when
	// collection was switched on meanwhile, until the socket has been emptied.
	bool late = false;
	while (coll_running.load(std::memory_order_relaxed)) {
		const int64_t now = qor_mono_us();
		const bool off = !m_coll_ctl.load(std::memory_order_relaxed);
		late |= coll_aux_wait(args->link, off && now < batch_at ? batch_at - now : -1);
		if (!coll_running.load(std::memory_order_relaxed))
			break;
		int n = lidarlink_poll_nowait(args->link, &pollq);
		if (n > 0) {
			g_LDR_cnt.fetch_add(n, std::memory_order_relaxed);
			m_stat.ldr_sec.store(mono_sec(), std::memory_order_relaxed);
			// Many segments in one receive tell of a thread held up, unless they
			// waited in the socket by design.
			if (n > 2 && !late)
				std::printf("Coll: lidarlink_poll ret=%d\n", n);
		}
		while (live_ptr<lidar_segm> s = live_own(lq_pop<lidar_segm>(&pollq))) {
			// Collection off, or dated late: the handle frees the segment.
			if (m_coll_ctl.load(std::memory_order_relaxed) && !late)
				live_push(&m_ldrlist, std::move(s));
		}
		if (late && lidarlink_pending(args->link) == 0)
			late = false;
		if (n > 0 && !m_coll_ctl.load(std::memory_order_relaxed))
			batch_at = qor_mono_us() + COLL_IDLE_BATCH_US;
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
	uint32_t enc_copies = 0; // copies handed to Calc
	bool enc_failed = false;
	int64_t cam_try_us = 0;  // last camera (re)open attempt, monotonic µs
	bool cam_lost = false;   // the camera is gone; its loss has been reported
	int64_t stat_us = 0;
	bool left = false;       // the last round left device data behind
	int64_t enc_batch_at = 0; // the encoder is read from then on (mono µs)
	int64_t enc_known_us = 0; // report time of the last encoder event read (mono µs)
	bool enc_stepped = false; // the last encoder event read brought a new step
	bool cam_broken = false; // the camera reports an error: not polled until reopened
	// A camera (re)open runs on a helper thread: its device calls may take long and
	// must not hold up the ageing and matching of the lidar segments.
	std::thread cam_helper;
	std::atomic<bool> cam_done{false};
	camcap *cam_new = nullptr; // the helper's result, read once cam_done is set
	int cam_err = 0;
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

void dump_to_calc(coll_main *c, const enc_rec *r)
{
	// Without memory the copy is skipped; the next step or report sends another.
	if (live_ptr<enc_rec> copy = live_new(rec_enc_dup(r))) {
		live_push(&g_coll2calc.enc, std::move(copy));
		c->enc_copies++;
	}
}

// Records handed to Calc so far; Calc is woken after a round that changed it.
uint32_t handed_on(const coll_main *c)
{
	const coll_counters &k = c->cnt;
	return k.ldr_m + k.ldr_u + k.cam_m + k.cam_u + c->enc_copies;
}

// The helper's work: closes the camera that went silent (if any) and opens it again.
void cam_reopen(coll_main *c, camcap *old)
{
	camcap_close(old);
	c->cam_new = camcap_open(m_coll_cfg.cam_device, m_coll_cfg.cam_width, m_coll_cfg.cam_height, &c->cam_err,
				 m_coll_cfg.cam_fps, false);
	c->cam_done.store(true, std::memory_order_release);
	wake_raise(&g_wake.coll_main);
}

// Takes the helper's result once it is done (or, with `wait`, when it will be).
void camera_collect(coll_main *c, bool wait)
{
	if (c->cam_helper.joinable()) {
		if (!wait && !c->cam_done.load(std::memory_order_acquire))
			return;
		c->cam_helper.join();
	}
	if (!c->cam_done.exchange(false, std::memory_order_acquire))
		return;
	camcap *cam = std::exchange(c->cam_new, nullptr);
	if (!cam) {
		// Attempts repeat every few seconds while the camera is away: only the first
		// failure of an outage is reported.
		if (!c->cam_lost)
			std::fprintf(stderr, "cannot open camera device, %s\n", std::strerror(c->cam_err));
		c->cam_lost = true;
		return;
	}
	std::printf("camera device opened\n");
	c->cam_lost = false;
	c->cam_broken = false;
	c->args->cam = cam;
}

// Closes a silent camera and opens it again, or retries one that could not be opened.
// Only Coll main (and its helper, while it holds the camera) uses the camera while the
// service runs; main closes the one left in m_args after this thread has been joined.
void camera_recover(coll_main *c, int64_t now_mono)
{
	camera_collect(c, false);
	if (c->cam_helper.joinable())
		return;
	camcap *cam = c->args->cam;
	if (!coll_cam_reopen_due(cam != nullptr, cam ? cam->last_dequeue_us : 0, c->cam_try_us, now_mono))
		return;
	c->cam_try_us = now_mono;
	if (cam)
		std::fprintf(stderr, "camera delivers no frames, reopening it\n");
	c->args->cam = nullptr;
	try {
		c->cam_helper = std::thread(cam_reopen, c, cam);
	} catch (const std::system_error &) {
		// No thread to spare: the attempt runs here, as it has to happen at all.
		cam_reopen(c, cam);
		camera_collect(c, true);
	}
}

// Returns true when a frame was taken, so that another may be waiting.
bool camera_intake(coll_main *c)
{
	live_ptr<cam_frame> f = live_new(camcap_take_frame(c->args->cam, -1));
	if (!f)
		return false;
	m_stat.cam_sec.store(mono_sec(), std::memory_order_relaxed);
	// Collection off: the handle frees the frame.
	if (m_coll_ctl.load(std::memory_order_relaxed))
		lq_append(&c->camwait, qnode_of(f.release()));
	return true;
}

// Returns true when the read was full, so that more events may be waiting. *got tells
// whether any event was read.
bool encoder_intake(coll_main *c, bool *got)
{
	encoder_event ev[ENCODER_EVENTS_PER_READ];
	int nev = 0;
	*got = false;
	ssize_t n = encoder_read_events(c->args->enc_fd.get(), ev, &nev);
	if (n == -EAGAIN || n == 0)
		return false;
	if (n < 0) {
		// The other steps go on without the encoder: segments and frames are then
		// handed on unmatched, and the activity check reports the encoder inactive.
		errno = static_cast<int>(-n);
		std::perror("read from encoder fd");
		c->enc_failed = true;
		return false;
	}
	m_stat.enc_sec.store(mono_sec(), std::memory_order_relaxed);
	*got = nev > 0;
	if (nev > 0)
		c->enc_known_us = static_cast<int64_t>(ev[nev - 1].report_ns / 1000);
	for (int i = 0; i < nev; i++) {
		encoder_rule_out out;
		int rc = encoder_apply_event(&c->history, &ev[i], &c->last_enc_us, &out);
		if (i == nev - 1)
			c->enc_stepped = out.added != nullptr;
		if (out.added) {
			m_stat.enc_millisteps.store(static_cast<int32_t>(out.added->millisteps),
						    std::memory_order_relaxed);
			g_ENC_cnt.fetch_add(1, std::memory_order_relaxed);
		}
		if (out.log)
			encoder_print_event(stdout, "Coll ", &ev[i]);
		if (rc == 0 && out.to_calc)
			dump_to_calc(c, out.to_calc);
	}
	return static_cast<size_t>(n) >= ENCODER_READ_SIZE;
}

// µs until Coll main has timed work: a record in its lists due (coll_next_due_us), the
// statistics line, or a camera check; never more than until the statistics line.
int64_t coll_main_timeout(coll_main *c, int64_t now_real, int64_t now_mono)
{
	uint64_t segm_ts = 0;
	bool have_segm = false;
	{
		// Coll main alone takes records out, so the first one stays until it does.
		std::lock_guard<std::mutex> g(m_ldrlist.lock);
		if (m_ldrlist.first) {
			segm_ts = qrecord<lidar_segm>(m_ldrlist.first)->ts_us;
			have_segm = true;
		}
	}
	const cam_frame *f = qrecord<cam_frame>(c->camwait.first);
	const enc_rec *e = qrecord<enc_rec>(c->history.first);
	int64_t frame_ts = f ? f->ts_us : 0;
	int64_t enc_report = e ? e->report_us : 0;
	// Reports that wait wake the wait on the device; only a silent device's hold lapses
	// by the clock.
	coll_hold hold = COLL_HOLD_NONE;
	if (!c->enc_failed)
		hold = coll_hold_from(lq_last<enc_rec>(&c->history), c->enc_stepped, false, c->enc_known_us, now_mono,
				      now_real - now_mono);
	int64_t t = coll_next_due_us(have_segm ? &segm_ts : nullptr, f ? &frame_ts : nullptr, e ? &enc_report : nullptr,
				     now_real, now_mono, &hold);
	if (t >= 0)
		t += COLL_DUE_SLACK_US;
	int64_t stat = c->stat_us + COLL_STAT_US + 1 - now_mono;
	if (t < 0 || stat < t)
		t = stat;
	if (!c->cam_helper.joinable()) {
		camcap *cam = c->args->cam;
		int64_t check = coll_cam_check_at(cam != nullptr, cam ? cam->last_dequeue_us : 0, c->cam_try_us) - now_mono;
		if (check < t)
			t = check;
	}
	return t < 0 ? 0 : t;
}

// Sleeps until Coll main has work: encoder data, a camera frame, a segment queued in
// the empty m_ldrlist, a camera helper done, a stop, or the time of its timed work. A
// round that left device data behind only looks. Sets *enc_ready and *cam_ready.
void coll_main_wait(coll_main *c, bool *enc_ready, bool *cam_ready)
{
	const int64_t now_mono = qor_mono_us();
	const bool enc_paused = !c->left && now_mono < c->enc_batch_at;
	pollfd p[3] = {
		{wake_fd(&g_wake.coll_main), POLLIN, 0},
		{c->enc_failed || enc_paused ? -1 : c->args->enc_fd.get(), POLLIN, 0},
		{c->args->cam && !c->cam_broken ? c->args->cam->fd.get() : -1, POLLIN, 0},
	};
	int64_t timeout = c->left ? 0 : coll_main_timeout(c, qor_real_us(), now_mono);
	if (enc_paused) {
		const int64_t enc_in = c->enc_batch_at - now_mono;
		if (enc_in < timeout || enc_in - timeout <= COLL_MERGE_US)
			timeout = enc_in;
	}
	int r = wake_poll(p, 3, timeout);
	if (r < 0 && r != -EINTR) {
		errno = -r;
		std::perror("select");
	}
	if (r > 0 && p[0].revents)
		(void)wake_clear(&g_wake.coll_main);
	// After a pause the encoder is read whether or not the wait saw it.
	*enc_ready = (r > 0 && p[1].revents) || (enc_paused && qor_mono_us() >= c->enc_batch_at);
	*cam_ready = r > 0 && (p[2].revents & POLLIN);
	// A device in error without a frame would wake us at once for ever; it is left to
	// the stall check, which opens it again.
	if (r > 0 && p[2].revents && !*cam_ready)
		c->cam_broken = true;
}

void coll_main_step(coll_main *c)
{
	bool enc_ready, cam_ready;
	coll_main_wait(c, &enc_ready, &cam_ready);
	uint32_t handed = handed_on(c);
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
	// Records that the steps read so far cannot date wait (coll_hold_from) while more
	// reports may be waiting to be read (the device said so, or its batch pause holds them
	// back) or, the head turning, until a silent device has had its time.
	coll_hold hold = COLL_HOLD_NONE;
	if (!c->enc_failed) {
		const bool enc_more = enc_ready || now_mono < c->enc_batch_at;
		hold = coll_hold_from(lq_last<enc_rec>(&c->history), c->enc_stepped, enc_more, c->enc_known_us,
				      now_mono, now_real - now_mono);
	}
	bool held = coll_match_frames(&c->camwait, &c->history, now_mono, hold.mono, spr, zero_steps,
				      &g_coll2calc.cam, &k.cam_m, &k.cam_u);
	held |= coll_match_segms(&m_ldrlist, &c->history, now_real, hold.real, spr, zero_steps, &g_coll2calc.ldr,
				 &k.ldr_m, &k.ldr_u);
	camera_recover(c, now_mono);
	c->left = false;
	if (c->args->cam && cam_ready)
		c->left |= camera_intake(c);
	// A held record ends the batch pause: the reports it waits for are read now, and the
	// next round comes at once to match it.
	if (!c->enc_failed && (enc_ready || held)) {
		bool got;
		c->left |= encoder_intake(c, &got);
		// Only a device that reported is paused: a silent one is waited on.
		c->enc_batch_at = got ? qor_mono_us() + c->args->enc_pause_us : 0;
		c->left |= held && got;
	}
	if (handed_on(c) != handed)
		wake_raise(&g_wake.calc);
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
	// A camera being opened is left in m_args for main to close.
	camera_collect(&c, true);
	std::printf("Coll main thread exit\n");
	coll_free_encs(&c.history, &g_ENC_cnt);
	coll_free_frames(&c.camwait, &g_CAM_cnt);
	return nullptr;
}
