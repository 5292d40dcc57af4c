// The encoder on the head's axis, as its driver reports it: step counts with
// the instant of each step on the monotonic and the realtime clock, and the
// two wire records of the device (20-byte configuration, 69-byte event).
//
// The encoder's zero is not the board's zero: it reads the head's angle plus
// a fixed offset, which the station has to find by alignment. Pure logic.
#pragma once

#include "headkin.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t ENCMODEL_SPR = 51200;
constexpr size_t ENCMODEL_CONFIG_LEN = 20;
constexpr size_t ENCMODEL_EVENT_LEN = 69;

struct encmodel_config {
	uint32_t steps_per_revolution;
	uint16_t pulses_per_revolution;
	uint16_t steps_per_period;
	uint16_t report_interval_ms;
	uint16_t storages_count;
	uint32_t last_storages_value;    // millisteps
	uint32_t last_storages_monotime; // seconds
};

struct encmodel_event {
	uint32_t seq; // the driver's report counter (a byte range the station skips)
	int8_t dir;
	uint8_t log_flag;
	uint64_t report_ns;
	uint32_t revolution;
	uint32_t step;
	uint64_t step_mono_ns;
	int64_t step_real_ns;
	uint32_t event_millisteps;
};

struct encmodel {
	double offset_deg;    // encoder reading minus the head's angle
	uint32_t spr;
	int64_t count;        // continuous step count
	int64_t step_mono_ns; // instant of the step that gave `count`
	int64_t last_report_us;
	int8_t dir;
	uint32_t seq;
};

void encmodel_encode_config(const encmodel_config *c, uint8_t out[ENCMODEL_CONFIG_LEN]);
void encmodel_encode_event(const encmodel_event *e, uint8_t out[ENCMODEL_EVENT_LEN]);

void encmodel_init(encmodel *em, double offset_deg, uint32_t spr, const headkin *hk, int64_t now_us);
// Continuous step count for a physical head angle.
int64_t encmodel_count_at(const encmodel *em, double phys_deg);
// The encoder position of the head's zero, in steps (fractional).
double encmodel_zero_steps(const encmodel *em);
// The driver's report at `now_us`. `real_off_ns` is CLOCK_REALTIME minus
// CLOCK_MONOTONIC, used to give each step its realtime instant.
encmodel_event encmodel_report(encmodel *em, const headkin *hk, int64_t now_us, int64_t real_off_ns);
// A logged event ("use" for dir > 0, "ignore" otherwise) carrying
// `millisteps`, or the current position when `millisteps` is negative. It is a
// new step record dated `now_us`, since the station logs only new steps.
encmodel_event encmodel_mark(encmodel *em, const headkin *hk, int64_t now_us, int64_t real_off_ns, int dir,
			     int64_t millisteps);
