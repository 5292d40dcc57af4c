// Head kinematics: the head's angle as a function of time, changed only by
// motion commands (go to, rotate, stop) that take effect at a given instant.
//
// Pure logic: every call takes the time (monotonic microseconds) as an
// argument. Motions are linear in time (constant speed, instant start and
// stop), so the angle, and the instant at which the head passed a given angle,
// are exact. A short history of motions is kept so that readers slightly behind
// `now` (the encoder reports steps of the last few milliseconds) see the motion
// that was in force then.
#pragma once

#include <cstdint>

// One motion: angle(t) = a0 + v * (min(t, t_end) - t0) for t >= t0.
struct headkin_seg {
	int64_t t0;
	double a0;     // physical angle at t0, degrees
	double v;      // degrees per microsecond, signed
	int64_t t_end; // end of the motion; INT64_MAX for endless rotation
};

constexpr int HEADKIN_HIST = 16;

// The physical angle is continuous (it counts whole turns); the board's own
// angle is the physical one minus `base`, a multiple of 360 that the board
// resets after a continuous rotation so that absolute moves stay in range.
struct headkin {
	headkin_seg seg[HEADKIN_HIST];
	int count;
	double base;
	bool rotating_frame; // a rotation ran since the last reset of `base`
};

void headkin_init(headkin *hk, int64_t now, double board_angle);
// Physical angle (degrees, continuous) at `t`.
double headkin_angle(const headkin *hk, int64_t t);
// The board's angle at `t`: within [-180, 180) while the frame is rotating.
double headkin_board_angle(const headkin *hk, int64_t t);
// -1, 0 or +1: the sense of motion at `t`.
int headkin_direction(const headkin *hk, int64_t t);
bool headkin_moving(const headkin *hk, int64_t t);
// Instant (monotonic microseconds) when the current motion ends; INT64_MAX for rotation.
int64_t headkin_end_time(const headkin *hk);

// Motion commands at `now`. Speeds are degrees per second and must be > 0.
void headkin_goto(headkin *hk, int64_t now, double board_target, double speed);
void headkin_rotate(headkin *hk, int64_t now, int dir, double speed);
void headkin_stop(headkin *hk, int64_t now);

// The latest instant in (t_from, t_to] at which the physical angle equalled
// `angle`, in monotonic nanoseconds. Returns false when the head did not pass it.
bool headkin_crossing(const headkin *hk, double angle, int64_t t_from, int64_t t_to, int64_t *t_ns);

// Wraps an angle into [-180, 180).
double headkin_wrap180(double deg);
