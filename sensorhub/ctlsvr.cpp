// Control request server.
#include "ctlsvr.h"

#include "base/clock.h"
#include "headangle.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// From 2^53 steps on, a double no longer holds every whole step, and reducing such a
// position one revolution at a time would take more than 10^11 turns of the loop.
constexpr double ZERO_STEPS_LIMIT = 9007199254740992.0;

void set_text(sensor_reply *rep, const char *text)
{
	std::snprintf(rep->text, sizeof rep->text, "%s", text);
}

} // namespace

int ctlsvr_zero_steps(double degs, int32_t spr, double *steps_out)
{
	if (!std::isfinite(degs))
		return -EDOM;
	if (spr <= 0)
		return -EINVAL;
	double rev = spr;
	double steps = degs / 360 * spr;
	if (!(std::fabs(steps) < ZERO_STEPS_LIMIT))
		return -ERANGE;
	// Below 2^53 every turn of the add/subtract loop is exact but for the last addition
	// to a negative value, so fmod's exact remainder gives its result.
	if (steps < 0) {
		double r = std::fmod(steps, rev);
		steps = r == 0 ? 0.0 : r + rev;
	} else if (steps > rev) {
		double r = std::fmod(steps, rev);
		steps = r == 0 ? rev : r;
	} else if (steps == 0) {
		steps = 0.0; // -0.0 reads as a zero of "-0.000" steps
	}
	*steps_out = steps;
	return 0;
}

double ctlsvr_zero_degs(double zero_steps, int32_t spr)
{
	double deg = zero_steps * 360 / spr;
	if (!std::isfinite(deg))
		return deg;
	// The zero lies within one revolution; fmod only guards the loops below against
	// any other value.
	deg = std::fmod(deg, 360.0);
	while (deg > 180)
		deg -= 360;
	while (deg < -180)
		deg += 360;
	return deg;
}

void ctlsvr_build_reply(const sensor_request &req, const ctl_state &st, int64_t now_us, sensor_reply *rep,
			ctl_change *chg)
{
	*rep = sensor_reply{};
	*chg = ctl_change{};
	rep->ts_us = now_us;
	rep->opcode = req.opcode;
	rep->status = 501;
	set_text(rep, "Not implemented");

	const coll_var &r = st.var;
	int32_t coll_ctl = st.coll_ctl;
	double zero_steps = r.zero_steps;
	switch (req.opcode) {
	case SENSOR_OP_STATUS:
		rep->status = 0;
		set_text(rep, "ok");
		break;
	case SENSOR_OP_SET_COLL:
		coll_ctl = req.coll;
		chg->set_coll = true;
		chg->coll_ctl = coll_ctl;
		rep->status = 0;
		set_text(rep, "ok");
		break;
	case SENSOR_OP_SET_ZERO: {
		double steps = 0;
		int rc = ctlsvr_zero_steps(req.zero_degs, st.steps_per_revolution, &steps);
		chg->zero_degs = req.zero_degs;
		if (rc == 0) {
			chg->set_zero = true;
			chg->zero_steps = steps;
			zero_steps = steps;
			rep->status = 0;
			set_text(rep, "ok");
		} else {
			// Refused: nothing changes, and the text fits the 31 characters.
			rep->status = 400;
			set_text(rep, rc == -EDOM ? "zero angle is not finite" : "zero angle out of range");
		}
		break;
	}
	case SENSOR_OP_RESERVED:
		break;
	default:
		rep->status = 400;
		std::snprintf(rep->text, sizeof rep->text, "invalid opcode %d", static_cast<int>(req.opcode));
		break;
	}

	rep->coll_ctl = coll_ctl;
	rep->enc_active = st.active.enc;
	rep->pulses_per_revolution = st.pulses_per_revolution;
	rep->steps_per_period = st.steps_per_period;
	rep->enc_last_s = st.enc_sec;
	rep->angle_degs = calc_arcsec(st.enc_millisteps, st.steps_per_revolution, zero_steps) / 3600.0;
	rep->zero_degs = ctlsvr_zero_degs(r.zero_steps, st.steps_per_revolution);
	rep->ldr_active = st.active.ldr;
	rep->ldr_last_s = st.ldr_sec;
	rep->cam_active = st.active.cam;
	rep->cam_last_s = st.cam_sec;
	rep->p_offset_hori = r.p_offset_hori;
	rep->p_offset_vert = r.p_offset_vert;
	for (int i = 0; i < 9; i++)
		rep->p_rot[i] = r.p_rot[i];
}

ctl_state ctlsvr_snapshot(const hub_activity &active)
{
	ctl_state st;
	st.coll_ctl = m_coll_ctl.load(std::memory_order_relaxed);
	st.active = active;
	st.enc_millisteps = m_stat.enc_millisteps.load(std::memory_order_relaxed);
	st.enc_sec = m_stat.enc_sec.load(std::memory_order_relaxed);
	st.ldr_sec = m_stat.ldr_sec.load(std::memory_order_relaxed);
	st.cam_sec = m_stat.cam_sec.load(std::memory_order_relaxed);
	st.pulses_per_revolution = m_coll_cfg.pulses_per_revolution;
	st.steps_per_period = m_coll_cfg.steps_per_period;
	st.steps_per_revolution = m_coll_cfg.steps_per_revolution;
	st.var = coll_var_current();
	return st;
}

int ctlsvr_serve(const msgq_sock &sock, const hub_activity &active)
{
	uint8_t buf[SENSOR_REQUEST_SIZE];
	size_t len = 0;
	if (msgq_recv_nowait(sock, buf, sizeof buf, &len) != 0)
		return 0;
	sensor_request req;
	if (sensor_request_decode(buf, len, &req) != 0) {
		std::printf("Sensor: Invalid Request\n");
		(void)msgq_send(sock, sensor_invalid_request, sizeof sensor_invalid_request);
		return 1;
	}
	ctl_state st = ctlsvr_snapshot(active);
	sensor_reply rep;
	ctl_change chg;
	ctlsvr_build_reply(req, st, qor_mono_us(), &rep, &chg);
	if (chg.set_coll) {
		m_coll_ctl.store(chg.coll_ctl, std::memory_order_relaxed);
		// Coll aux may be reading the lidar in batches: it reads each frame as it comes from now on.
		wake_raise(&g_wake.coll_aux);
	}
	if (req.opcode == SENSOR_OP_SET_ZERO) {
		if (chg.set_zero) {
			std::printf("Sensor: Request set zero degs=%.4lf steps=%.3lf\n", chg.zero_degs, chg.zero_steps);
			coll_var v = st.var;
			v.zero_steps = chg.zero_steps;
			(void)coll_var_publish(v);
		} else {
			std::printf("Sensor: Request set zero degs=%.4lf refused, %s\n", chg.zero_degs, rep.text);
		}
	}
	uint8_t out[SENSOR_REPLY_SIZE];
	sensor_reply_encode(rep, out);
	(void)msgq_send(sock, out, sizeof out);
	return 1;
}
