// Point computation and the Calc thread.
#include "calc.h"

#include "base/clock.h"
#include "liverec.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t CALC_STAT_US = 10000000;
// Work per cycle, so that no kind of record starves the others.
constexpr int CALC_SEGMS_PER_CYCLE = 3;
constexpr int CALC_ENCS_PER_CYCLE = 3;
constexpr int CALC_CAMS_PER_CYCLE = 1;

} // namespace

pts_block *pts_alloc(uint32_t count)
{
	if (count > (SIZE_MAX - sizeof(pts_block)) / sizeof(pts_point))
		return nullptr;
	auto *b = static_cast<pts_block *>(std::malloc(sizeof(pts_block) + count * sizeof(pts_point)));
	if (!b)
		return nullptr;
	std::memset(b, 0, sizeof(*b));
	b->count = count;
	return b;
}

void pts_free(pts_block *b)
{
	std::free(b);
}

calc_filter calc_filter_make(double lo, double hi)
{
	calc_filter f;
	f.lo = static_cast<float>(lo);
	f.hi = static_cast<float>(hi);
	float width = f.hi - f.lo;
	f.on = width > 5.0f && width < 360.0f ? 1 : 0;
	return f;
}

pts_block *calc_points(const lidar_segm *s, const coll_var &var, const calc_filter &f)
{
	int32_t n = static_cast<int32_t>(s->count);
	if (n < 0)
		n = 0;
	pts_block *b = pts_alloc(static_cast<uint32_t>(n));
	if (!b)
		return nullptr;
	b->ts_us = s->ts_us;
	b->arcsec = s->arcsec;
	b->scan = s->scan;
	b->segm = s->segm;
	b->format = 1;

	const double *p = var.p_rot;
	double ha = s->arcsec / 3600.0 * M_PI / 180;
	double sh = std::sin(ha), ch = std::cos(ha);
	pts_point *out = b->pts();
	for (int32_t i = 0; i < n; i++) {
		// 64-bit so that a long segment with a large step cannot overflow the angle.
		int64_t v = static_cast<int64_t>(s->start_arcsec) + static_cast<int64_t>(i) * s->step_arcsec;
		double vdeg = static_cast<double>(v) / 3600.0;
		const lidar_point &lp = s->pts[i];
		pts_point &o = out[i];
		o.attr = lp.attr;
		if (lp.dist_mm == 0 || (f.on && (vdeg < f.lo || vdeg > f.hi))) {
			o.x = o.y = o.z = 0;
			continue;
		}
		double r = lp.dist_mm * 0.001;
		double va = vdeg * M_PI / 180;
		double c = r * std::cos(va), sv = r * std::sin(va);
		double x1 = p[0] * c + p[1] * sv + p[2] * 0;
		double y1 = p[3] * c + p[4] * sv + p[5] * 0;
		double z1 = p[6] * c + p[7] * sv + p[8] * 0;
		double x = x1 * ch - y1 * sh - var.p_offset_hori * sh;
		double y = x1 * sh + y1 * ch + var.p_offset_hori * ch;
		double z = z1 + var.p_offset_vert;
		o.x = hub_trunc_i32(x * 1000);
		o.y = hub_trunc_i32(y * 1000);
		o.z = hub_trunc_i32(z * 1000);
	}
	return b;
}

bool calc_scan_step(calc_scan_tracker *t, uint32_t scan, int32_t expect, int32_t *count_out)
{
	if (scan == t->last_scan) {
		t->count++;
		return false;
	}
	bool warn = t->count != expect;
	*count_out = t->count;
	t->last_scan = scan;
	t->count = 1;
	return warn;
}

namespace {

void print_stat(void)
{
	std::printf("Calc list IN: ldr=%d cam=%d enc=%d OUT: ldr=%d cam=%d enc=%d pts=%d "
		    "Ref: ENC=%d LDR=%d CAM=%d PTS=%d\n",
		    g_coll2calc.ldr.count.load(), g_coll2calc.cam.count.load(), g_coll2calc.enc.count.load(),
		    g_calc2outp.ldr.count.load(), g_calc2outp.cam.count.load(), g_calc2outp.enc.count.load(),
		    g_calc2outp.pts.count.load(), g_ENC_cnt.load(), g_LDR_cnt.load(), g_CAM_cnt.load(),
		    g_PTS_cnt.load());
}

// Returns true when a points block went to Output aux.
bool calc_segment(live_ptr<lidar_segm> s, const calc_filter &f, calc_scan_tracker *tr)
{
	live_ptr<pts_block> b;
	if (s->match_state != 0) {
		coll_var var = coll_var_current();
		// Without memory the block is skipped as for an unmatched segment.
		b = live_new(calc_points(s.get(), var, f));
	}
	int32_t count = 0;
	int32_t expect = m_coll_cfg.segms_per_scan;
	if (calc_scan_step(tr, s->scan, expect, &count))
		std::fprintf(stderr, "Calc warn lidar segms count, expect %d but count=%d\n", expect, count);
	bool points = b != nullptr;
	if (b)
		live_push(&g_calc2outp.pts, std::move(b));
	live_push(&g_calc2outp.ldr, std::move(s));
	return points;
}

// Moves up to `bound` records from one queue to another; returns how many.
int pass_on(shared_queue *in, shared_queue *out, int bound)
{
	int i = 0;
	for (; i < bound; i++) {
		qnode *n = sq_pop_front(in);
		if (!n)
			break;
		sq_append(out, n);
	}
	return i;
}

// Sleeps until a record is queued for Calc (or a stop), at most until the next
// statistics line is due.
void calc_wait(int64_t timeout_us)
{
	pollfd p = {wake_fd(&g_wake.calc), POLLIN, 0};
	if (wake_poll(&p, 1, timeout_us < 0 ? 0 : timeout_us) > 0)
		(void)wake_clear(&g_wake.calc);
}

} // namespace

// Each cycle handles a bounded number of records of each kind, so that the kinds stay
// interleaved; a cycle that leaves records behind is followed by the next at once, one
// that leaves none by a sleep until there is work.
void *thread_entry_calculate(void *)
{
	std::printf("Calc thread %d enter\n", hub_gettid());
	calc_filter f = calc_filter_make(m_coll_cfg.valid_zone[0], m_coll_cfg.valid_zone[1]);
	std::printf("Calc filter=%d valid_zone=[%.2f %.2f]\n", f.on, static_cast<double>(f.lo),
		    static_cast<double>(f.hi));
	int64_t stat_us = qor_mono_us();
	calc_scan_tracker tr{0, 0};
	bool left = false;

	while (calc_running.load(std::memory_order_relaxed)) {
		if (!left)
			calc_wait(stat_us + CALC_STAT_US - qor_mono_us());
		int64_t now = qor_mono_us();
		if (now - stat_us >= CALC_STAT_US) {
			print_stat();
			stat_us = now;
		}
		int to_main = 0, to_aux = 0;
		for (int i = 0; i < CALC_SEGMS_PER_CYCLE; i++) {
			live_ptr<lidar_segm> s = live_pop<lidar_segm>(&g_coll2calc.ldr);
			if (!s)
				break;
			to_aux += calc_segment(std::move(s), f, &tr);
			to_main++;
		}
		to_main += pass_on(&g_coll2calc.enc, &g_calc2outp.enc, CALC_ENCS_PER_CYCLE);
		to_main += pass_on(&g_coll2calc.cam, &g_calc2outp.cam, CALC_CAMS_PER_CYCLE);
		// Once per round, after all of it is queued (see hub_wakes).
		if (to_main)
			wake_raise(&g_wake.outp_main);
		if (to_aux)
			wake_raise(&g_wake.outp_aux);
		left = g_coll2calc.ldr.count.load() > 0 || g_coll2calc.enc.count.load() > 0 ||
		       g_coll2calc.cam.count.load() > 0;
	}
	std::printf("Calc thread exit\n");
	return nullptr;
}
