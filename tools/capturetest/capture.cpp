// capturetest's ageing, matching, encoder history and output texts.
#include "capture.h"

#include "headangle.h"

#include <cmath>

namespace {

// Pops from the front until the queue is empty and hands each record to `release`, which takes
// ownership of it; an empty queue releases nothing.
template <typename T, typename F> void free_all(local_queue *q, F release)
{
	while (T *r = lq_pop<T>(q))
		release(r);
}

int64_t age(int64_t now, int64_t ts)
{
	// Negative when `ts` lies after `now`: now 1000000 and ts 1200000 give -200000.
	return now - ts;
}

// As in sensorhub, a record from the "future" (its clock stepped back since)
// is as stale as an old one: it would never age, and would block every
// record behind it.
bool is_stale(int64_t age_us)
{
	// Both bounds are exclusive: with CAPTURE_STALE_US at 500000 an age of exactly 500000 or
	// -500000 is kept, and 500001 or -500001 is dropped.
	return age_us > CAPTURE_STALE_US || age_us < -CAPTURE_STALE_US;
}

} // namespace

void capture_state_clear(capture_state *st)
{
	// Each list is popped until empty, so the state holds no records afterwards.
	free_all<lidar_segm>(&st->lidar_wait, rec_segm_free);
	free_all<cam_frame>(&st->cam_wait, rec_cam_free);
	free_all<enc_rec>(&st->history, rec_enc_free);
}

void capture_drop_stale(capture_state *st, int64_t now_real, int64_t now_mono)
{
	// Each list is checked only from its front, and the loop stops at the first record that is not
	// stale, so a stale record behind a fresh one stays until it reaches the front.
	while (st->lidar_wait.first) {
		auto *s = qrecord<lidar_segm>(st->lidar_wait.first);
		// Lidar segments are aged by the realtime clock; encoder reports and camera frames below
		// use the monotonic one.
		if (!is_stale(age(now_real, static_cast<int64_t>(s->ts_us))))
			break;
		rec_segm_free(lq_pop<lidar_segm>(&st->lidar_wait));
		st->cnt.lidar_dropped++;
	}
	while (st->history.first) {
		auto *r = qrecord<enc_rec>(st->history.first);
		if (!is_stale(age(now_mono, r->report_us)))
			break;
		// Encoder records leave the history uncounted; only lidar and camera drops reach the
		// counters.
		rec_enc_free(lq_pop<enc_rec>(&st->history));
	}
	while (st->cam_wait.first) {
		auto *f = qrecord<cam_frame>(st->cam_wait.first);
		if (!is_stale(age(now_mono, f->ts_us)))
			break;
		rec_cam_free(lq_pop<cam_frame>(&st->cam_wait));
		st->cnt.cam_dropped++;
	}
}

bool capture_encoder_fresh(const capture_state *st, int64_t now_mono)
{
	// An empty history is never fresh, so the main loop skips matching until a report arrives.
	if (!st->history.first)
		return false;
	// `last` points at the last record's `next`, where the record begins.
	const auto *last = qrecord<enc_rec>(reinterpret_cast<qnode *>(st->history.last));
	// Only the newest record counts: a report 99999 us old is fresh, one 100000 us old is not.
	return age(now_mono, last->report_us) <= CAPTURE_ENC_TIMEOUT_US;
}

void capture_match(capture_state *st, int64_t now_real, int64_t now_mono, shared_queue *lidar_out,
		   shared_queue *cam_out)
{
	const auto spr = static_cast<int32_t>(st->steps_per_revolution);
	while (st->cam_wait.first) {
		auto *f = qrecord<cam_frame>(st->cam_wait.first);
		// Frames leave in list order, and the first one not yet older than CAPTURE_MATCH_AGE_US
		// stops the loop: an age of 180000 is matched, 179999 waits.
		if (age(now_mono, f->ts_us) <= CAPTURE_MATCH_AGE_US)
			break;
		// Popped before the lookup, so this loop owns the frame: it is freed on a mismatch or
		// handed to `cam_out` on a match.
		lq_pop<cam_frame>(&st->cam_wait);
		int32_t p = interp_millisteps_by_syncts(&st->history, f->ts_us, 1, spr);
		// A negative position means no head angle for that instant, so the frame is not queued.
		if (p < 0) {
			st->cnt.cam_mismatched++;
			rec_cam_free(f);
			continue;
		}
		f->millisteps = p;
		f->match_state = REC_MATCHED;
		f->arcsec = calc_arcsec(p, spr, st->zero_steps);
		st->cnt.cam_matched++;
		sq_append(cam_out, qnode_of(f));
	}
	while (st->lidar_wait.first) {
		auto *s = qrecord<lidar_segm>(st->lidar_wait.first);
		if (age(now_real, static_cast<int64_t>(s->ts_us)) <= CAPTURE_MATCH_AGE_US)
			break;
		lq_pop<lidar_segm>(&st->lidar_wait);
		int32_t p = interp_millisteps_by_syncts(&st->history, static_cast<int64_t>(s->ts_us), 0, spr);
		if (p < 0) {
			st->cnt.lidar_mismatched++;
			rec_segm_free(s);
			continue;
		}
		s->millisteps = p;
		s->match_state = REC_MATCHED;
		s->arcsec = calc_arcsec(p, spr, st->zero_steps);
		st->cnt.lidar_matched++;
		sq_append(lidar_out, qnode_of(s));
	}
}

void capture_take_event(capture_state *st, const encoder_event *ev, FILE *out)
{
	int64_t last_copy_us = 0; // the calculation's copies do not exist here
	encoder_rule_out r;
	(void)encoder_apply_event(&st->history, ev, &last_copy_us, &r);
	if (r.log == 0)
		return;
	if (r.log > 0)
		st->zero_steps = ev->event_millisteps * 0.001;
	encoder_print_event(out, "", ev);
}

std::string capture_point_line(const lidar_segm *s, uint32_t i)
{
	const lidar_point &pt = s->pts[i];
	// The caller writes nothing for an empty text.
	if (pt.dist_mm == 0)
		return "";
	// The beam angle's sum is 32-bit and wraps like the lidar's own counter.
	auto v = static_cast<int32_t>(static_cast<uint32_t>(s->start_arcsec) +
				      i * static_cast<uint32_t>(s->step_arcsec));
	// The beam angle is shifted by 45 degrees: 162000 arcsec gives 45 - 45 = 0; 1500 mm gives l =
	// 1.5 m.
	const double b = v / 3600.0 - 45;
	const double l = pt.dist_mm * 0.001;
	const double h = s->arcsec / 3600.0;
	const double br = b * M_PI / 180, hr = h * M_PI / 180;
	// At b = 0 and h = 90 degrees the point lies at x = l, y about 0, z = 0; at h = 0 it lies on
	// the negative y axis.
	const double x = l * std::cos(br) * std::sin(hr);
	const double y = -l * std::cos(br) * std::cos(hr);
	const double z = l * std::sin(br);
	char line[160];
	snprintf(line, sizeof line, "%04d %.6lf %.3lf %.6lf %.3lf %.3lf %.3lf %d\n",
		 static_cast<int>(s->first_idx + i), b, l, h, x, y, z, static_cast<int>(pt.attr));
	return line;
}

std::string capture_jpeg_name(const cam_frame *f)
{
	char name[96];
	// ts 1234567890 us and 324000 arcsec give "1234.567890_90.0000.jpg".
	snprintf(name, sizeof name, "%.6lf_%.4lf.jpg", static_cast<double>(f->ts_us) * 1e-6, f->arcsec / 3600.0);
	return name;
}
