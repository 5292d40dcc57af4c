// Control request server: the 16-byte requests of the control service on the local REP
// socket and their 192-byte replies (state, collection switch, zero angle).
//
// The reply and the set-zero reduction are pure functions of the request, a snapshot
// of the daemon's state and the time; ctlsvr_serve does the socket work and applies
// what a request changes.
#pragma once

#include "hubstate.h"
#include "msgq/msgq.h"
#include "msgq/sensor_msg.h"

#include <cstdint>

// The state a reply reports, read once per request.
struct ctl_state {
	int32_t coll_ctl;
	hub_activity active;
	int32_t enc_millisteps;
	uint32_t enc_sec;
	uint32_t ldr_sec;
	uint32_t cam_sec;
	uint32_t pulses_per_revolution;
	uint32_t steps_per_period;
	int32_t steps_per_revolution;
	coll_var var; // the calibration in force
};

// What a request changes; applied by the caller.
struct ctl_change {
	bool set_coll;
	int32_t coll_ctl;
	bool set_zero;
	double zero_degs;
	double zero_steps;
};

// The encoder position of a zero at `degs` degrees, in steps within [0, spr]: what
// repeatedly adding spr while below 0, then subtracting it while above spr, gives (a
// whole positive number of revolutions is spr, never 0 or -0.0). Returns 0, -EDOM for
// a NaN or infinite angle, -ERANGE for one so large that the reduction would not end
// in reasonable time, -EINVAL when spr is not positive; *steps is set only on 0.
int ctlsvr_zero_steps(double degs, int32_t spr, double *steps);

// The zero angle in degrees, within [-180, 180], of a zero at `zero_steps`.
double ctlsvr_zero_degs(double zero_steps, int32_t spr);

// Builds the reply to `req` at monotonic time `now_us`, with `st` taken before the
// request. The head angle already uses a zero set by this request; the zero angle and
// the calibration fields show the record in force before it.
void ctlsvr_build_reply(const sensor_request &req, const ctl_state &st, int64_t now_us, sensor_reply *rep,
			ctl_change *chg);

// Takes the state of the daemon for a reply.
ctl_state ctlsvr_snapshot(const hub_activity &active);

// Serves at most one waiting request on `sock` without blocking. Returns 1 when one was
// answered, 0 when none was waiting.
int ctlsvr_serve(const msgq_sock &sock, const hub_activity &active);
