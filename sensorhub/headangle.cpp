// Head angle from the encoder.
#include "headangle.h"

#include "records.h"

#include <cmath>

namespace {

constexpr int64_t SPAN_LIMIT_US = INT64_C(1) << 31;

int64_t key_of(const enc_rec *r, int use_mono)
{
	return use_mono ? static_cast<int64_t>(r->step_mono_us) : r->step_real_us;
}

} // namespace

int32_t interp_millisteps_by_syncts(const local_queue *history, int64_t ts, int use_mono,
				    int32_t spr)
{
	if (spr <= 0)
		return -1;
	const enc_rec *a = nullptr;
	const enc_rec *b = nullptr;
	for (qnode *n = history->first; n; n = n->next) {
		const enc_rec *r = qrecord<enc_rec>(n);
		if (ts < key_of(r, use_mono)) {
			b = r;
			break;
		}
		a = r;
	}
	if (!a || !b)
		return -1;

	// The step times are the denominator whatever the key; the pair and the offset
	// into it must fit the signed 32-bit differences below.
	if (b->step_mono_us <= a->step_mono_us || b->step_mono_us - a->step_mono_us >= SPAN_LIMIT_US)
		return -1;
	int64_t off = ts - key_of(a, use_mono);
	if (off >= SPAN_LIMIT_US)
		return -1;

	// 32-bit arithmetic as the encoder counts wrap; unsigned so the wrap is defined.
	uint32_t rev_ms = 1000u * static_cast<uint32_t>(spr);
	int32_t span = static_cast<int32_t>(rev_ms * (b->revolution - a->revolution) + b->millisteps -
					    a->millisteps);
	int32_t dt = static_cast<int32_t>(static_cast<uint32_t>(ts) -
					  static_cast<uint32_t>(key_of(a, use_mono)));
	int32_t d_t = static_cast<int32_t>(static_cast<uint32_t>(b->step_mono_us) -
					   static_cast<uint32_t>(a->step_mono_us));
	int64_t q = static_cast<int64_t>(span) * dt / d_t;
	int32_t p = static_cast<int32_t>(a->millisteps + static_cast<uint32_t>(q));

	// One wrap either way is the head crossing its zero between the two steps.
	// Farther out, the records contradict each other (a position beyond the
	// revolution, a realtime key far from the monotonic one): no position the
	// head had, so the time stays unmatched.
	int64_t rev = static_cast<int64_t>(spr) * 1000;
	int64_t pos = p < 0 ? p + rev : p >= rev ? p - rev : p;
	if (pos < 0 || pos >= rev)
		return -1;
	return static_cast<int32_t>(pos);
}

int32_t calc_arcsec(int64_t millisteps, int32_t spr, double zero_steps)
{
	if (millisteps < 1 || spr == 0)
		return -1;
	double deg = (static_cast<double>(millisteps) * 0.001 - zero_steps) / spr * 360;
	if (deg < -180)
		deg += 360;
	else if (deg > 180)
		deg -= 360;
	double as = deg * 3600;
	// A zero far outside the revolution, or a device reporting a position beyond
	// it, leaves the angle out of range even after the wrap: that is no head
	// angle (and converting a huge one to int32 would be undefined).
	if (!std::isfinite(as) || as < -180 * 3600.0 || as > 180 * 3600.0)
		return -1;
	return static_cast<int32_t>(as);
}
