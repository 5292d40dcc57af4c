// Smoothed head speed from consecutive ENC packets.
#include "encspeed.h"

double encspeed_update(encspeed *s, const enc_payload &e)
{
	if (e.step_mono_us == 0)
		return 0;
	double raw = 0;
	// Without the revolution's step count there is no angle; a zero from the
	// wire must not turn the smoothed value into NaN for good.
	if (e.steps_per_revolution != 0) {
		double d = static_cast<double>(static_cast<int64_t>(e.pos) - s->last_pos) /
			   static_cast<double>(e.steps_per_revolution) * 360.0;
		if (d > 180)
			d -= 360;
		else if (d < -180)
			d += 360;
		// The low 32 bits of each time, as the difference of a wrapping counter.
		int32_t dt = static_cast<int32_t>(static_cast<uint32_t>(e.step_mono_us) -
						  static_cast<uint32_t>(s->last_mono));
		if (dt > 0 && s->last_mono != 0)
			raw = d / (dt * 1e-6);
	}
	s->ema_speed = raw * 0.2 + s->ema_speed * 0.8;
	s->last_pos = e.pos;
	s->last_mono = e.step_mono_us;
	return s->ema_speed;
}
