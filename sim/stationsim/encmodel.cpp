// The encoder model and its records.
#include "encmodel.h"

#include "base/byteio.h"

#include <cmath>
#include <cstring>

void encmodel_encode_config(const encmodel_config *c, uint8_t out[ENCMODEL_CONFIG_LEN])
{
	le_put32(out, c->steps_per_revolution);
	le_put16(out + 4, c->pulses_per_revolution);
	le_put16(out + 6, c->steps_per_period);
	le_put16(out + 8, c->report_interval_ms);
	le_put16(out + 10, c->storages_count);
	le_put32(out + 12, c->last_storages_value);
	le_put32(out + 16, c->last_storages_monotime);
}

void encmodel_encode_event(const encmodel_event *e, uint8_t out[ENCMODEL_EVENT_LEN])
{
	std::memset(out, 0, ENCMODEL_EVENT_LEN);
	le_put32(out, e->seq);
	out[4] = static_cast<uint8_t>(e->dir);
	out[5] = e->log_flag;
	le_put64(out + 8, e->report_ns);
	le_put32(out + 16, e->revolution);
	le_put32(out + 20, e->step);
	le_put64(out + 24, e->step_mono_ns);
	le_put64(out + 32, static_cast<uint64_t>(e->step_real_ns));
	le_put32(out + 52, e->event_millisteps);
}

int64_t encmodel_count_at(const encmodel *em, double phys_deg)
{
	return static_cast<int64_t>(std::floor((phys_deg + em->offset_deg) / 360.0 * em->spr));
}

double encmodel_zero_steps(const encmodel *em)
{
	double s = std::fmod(em->offset_deg / 360.0 * em->spr, static_cast<double>(em->spr));
	return s < 0 ? s + em->spr : s;
}

void encmodel_init(encmodel *em, double offset_deg, uint32_t spr, const headkin *hk, int64_t now_us)
{
	*em = encmodel{offset_deg, spr, 0, now_us * 1000, now_us, 0, 0};
	em->count = encmodel_count_at(em, headkin_angle(hk, now_us));
}

static encmodel_event make_event(encmodel *em, int64_t now_us, int64_t real_off_ns)
{
	int64_t spr = em->spr;
	int64_t rev = em->count >= 0 ? em->count / spr : -((-em->count + spr - 1) / spr);
	encmodel_event e{};
	e.seq = em->seq++;
	e.dir = em->dir;
	e.report_ns = static_cast<uint64_t>(now_us) * 1000;
	// The driver's revolution counter is 32 bits and wraps below zero; the
	// station takes differences of it, which stay right across the wrap.
	e.revolution = static_cast<uint32_t>(rev);
	e.step = static_cast<uint32_t>(em->count - rev * spr);
	e.step_mono_ns = static_cast<uint64_t>(em->step_mono_ns);
	e.step_real_ns = em->step_mono_ns + real_off_ns;
	e.event_millisteps = e.step * 1000;
	return e;
}

// The station tells new steps from repeated reports by the step instant in
// whole microseconds, so successive steps must be at least 1 us apart.
static int64_t later_than_last(const encmodel *em, int64_t t_ns)
{
	int64_t min_ns = (em->step_mono_ns / 1000 + 1) * 1000;
	return t_ns < min_ns ? min_ns : t_ns;
}

static void update(encmodel *em, const headkin *hk, int64_t now_us)
{
	int64_t c = encmodel_count_at(em, headkin_angle(hk, now_us));
	if (c != em->count) {
		bool up = c > em->count;
		// The step was taken when the head crossed the edge of the new step
		// that faces the old position.
		double edge = static_cast<double>(up ? c : c + 1) * 360.0 / em->spr - em->offset_deg;
		int64_t t_ns;
		if (!headkin_crossing(hk, edge, em->last_report_us, now_us, &t_ns))
			t_ns = now_us * 1000;
		if (t_ns > now_us * 1000)
			t_ns = now_us * 1000;
		em->step_mono_ns = later_than_last(em, t_ns);
		em->count = c;
		em->dir = up ? 1 : -1;
	}
	em->last_report_us = now_us;
}

encmodel_event encmodel_report(encmodel *em, const headkin *hk, int64_t now_us, int64_t real_off_ns)
{
	update(em, hk, now_us);
	return make_event(em, now_us, real_off_ns);
}

encmodel_event encmodel_mark(encmodel *em, const headkin *hk, int64_t now_us, int64_t real_off_ns, int dir,
			     int64_t millisteps)
{
	update(em, hk, now_us);
	em->step_mono_ns = later_than_last(em, now_us * 1000);
	encmodel_event e = make_event(em, now_us, real_off_ns);
	e.dir = static_cast<int8_t>(dir > 0 ? 1 : -1);
	e.log_flag = 1;
	if (millisteps >= 0)
		e.event_millisteps = static_cast<uint32_t>(millisteps);
	return e;
}
