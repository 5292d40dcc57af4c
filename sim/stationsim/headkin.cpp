// Head kinematics: piecewise-linear motion of the head over time.
#include "headkin.h"

#include <climits>
#include <cmath>
#include <cstring>

double headkin_wrap180(double deg)
{
	double w = std::fmod(deg + 180.0, 360.0);
	if (w < 0)
		w += 360.0;
	return w - 180.0;
}

static double seg_angle(const headkin_seg &s, int64_t t)
{
	int64_t te = t < s.t_end ? t : s.t_end;
	if (te < s.t0)
		te = s.t0;
	return s.a0 + s.v * static_cast<double>(te - s.t0);
}

// The motion in force at `t`: the latest one that started at or before it
// (or the oldest kept, for instants before the history).
static const headkin_seg &seg_at(const headkin *hk, int64_t t)
{
	for (int i = hk->count - 1; i > 0; i--)
		if (hk->seg[i].t0 <= t)
			return hk->seg[i];
	return hk->seg[0];
}

static void push(headkin *hk, const headkin_seg &s)
{
	if (hk->count == HEADKIN_HIST) {
		std::memmove(&hk->seg[0], &hk->seg[1], sizeof(hk->seg[0]) * (HEADKIN_HIST - 1));
		hk->count--;
	}
	hk->seg[hk->count++] = s;
}

void headkin_init(headkin *hk, int64_t now, double board_angle)
{
	hk->count = 0;
	hk->base = 0.0;
	hk->rotating_frame = false;
	push(hk, headkin_seg{now, board_angle, 0.0, now});
}

double headkin_angle(const headkin *hk, int64_t t)
{
	return seg_angle(seg_at(hk, t), t);
}

double headkin_board_angle(const headkin *hk, int64_t t)
{
	double b = headkin_angle(hk, t) - hk->base;
	return hk->rotating_frame ? headkin_wrap180(b) : b;
}

int headkin_direction(const headkin *hk, int64_t t)
{
	const headkin_seg &s = seg_at(hk, t);
	if (t >= s.t_end || s.v == 0.0)
		return 0;
	return s.v > 0 ? 1 : -1;
}

bool headkin_moving(const headkin *hk, int64_t t)
{
	return headkin_direction(hk, t) != 0;
}

int64_t headkin_end_time(const headkin *hk)
{
	return hk->seg[hk->count - 1].t_end;
}

// After a continuous rotation the board counts its angle modulo a turn again,
// so that the next absolute move takes the short way from where the head is.
static void settle_frame(headkin *hk, int64_t now)
{
	if (!hk->rotating_frame)
		return;
	double b = headkin_angle(hk, now) - hk->base;
	hk->base += b - headkin_wrap180(b);
	hk->rotating_frame = false;
}

void headkin_goto(headkin *hk, int64_t now, double board_target, double speed)
{
	settle_frame(hk, now);
	double a0 = headkin_angle(hk, now);
	double dist = board_target + hk->base - a0;
	double v = speed / 1e6;
	int64_t dur = static_cast<int64_t>(std::llround(std::fabs(dist) / v));
	// The motion ends exactly on the target, whatever the rounding of its duration.
	double vv = dur > 0 ? dist / static_cast<double>(dur) : 0.0;
	push(hk, headkin_seg{now, a0, vv, now + dur});
}

void headkin_rotate(headkin *hk, int64_t now, int dir, double speed)
{
	double a0 = headkin_angle(hk, now);
	hk->rotating_frame = true;
	push(hk, headkin_seg{now, a0, (dir > 0 ? 1.0 : -1.0) * speed / 1e6, INT64_MAX});
}

void headkin_stop(headkin *hk, int64_t now)
{
	double a0 = headkin_angle(hk, now);
	push(hk, headkin_seg{now, a0, 0.0, now});
	settle_frame(hk, now);
}

bool headkin_crossing(const headkin *hk, double angle, int64_t t_from, int64_t t_to, int64_t *t_ns)
{
	for (int i = hk->count - 1; i >= 0; i--) {
		const headkin_seg &s = hk->seg[i];
		int64_t hi = i + 1 < hk->count ? hk->seg[i + 1].t0 : INT64_MAX;
		if (s.t_end < hi)
			hi = s.t_end;
		if (hi > t_to)
			hi = t_to;
		int64_t lo = s.t0 > t_from ? s.t0 : t_from;
		if (hi <= t_from)
			break;
		if (s.v == 0.0 || hi < lo)
			continue;
		double tc = static_cast<double>(s.t0) + (angle - s.a0) / s.v;
		if (tc > static_cast<double>(lo) - 1e-3 && tc <= static_cast<double>(hi) + 1e-3) {
			*t_ns = std::llround(tc * 1000.0);
			return true;
		}
	}
	return false;
}
