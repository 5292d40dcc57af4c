// The sensor control messages: a request as sensorhub's control server takes it
// (decode, reply built from a state snapshot, reply encoded) and a reply as ctrlweb
// takes it (decode).
//
// Input: mode byte, then the message. Mode bit 0: 0 request, 1 reply; bits 1-2 the
// encoder's steps per revolution in the snapshot (51200, 1, 3600, INT32_MAX).
#include "fuzz_util.h"

#include "ctlsvr.h"
#include "msgq/sensor_msg.h"

#include <cmath>
#include <cstring>

namespace {

ctl_state snapshot(int32_t spr)
{
	ctl_state st{};
	st.coll_ctl = 1;
	st.active = hub_activity{1, 1, 1};
	st.enc_millisteps = 12345678;
	st.enc_sec = 1000;
	st.ldr_sec = 1000;
	st.cam_sec = 999;
	st.pulses_per_revolution = 12800;
	st.steps_per_period = 4;
	st.steps_per_revolution = spr;
	st.var.zero_steps = 1000.5;
	st.var.p_offset_hori = 0.08;
	st.var.p_offset_vert = 0.12;
	st.var.p_rot[0] = st.var.p_rot[4] = st.var.p_rot[8] = 1;
	return st;
}

bool same_bits(double a, double b)
{
	return std::memcmp(&a, &b, sizeof a) == 0;
}

void check_text(const sensor_reply &rep)
{
	FUZZ_CHECK(strnlen(rep.text, sizeof rep.text) < sizeof rep.text);
}

// Encoding a decoded reply and decoding it again changes nothing.
void check_reply_round_trip(const sensor_reply &rep)
{
	uint8_t wire[SENSOR_REPLY_SIZE];
	sensor_reply_encode(rep, wire);
	sensor_reply back;
	FUZZ_CHECK(sensor_reply_decode(wire, sizeof wire, &back) == 0);
	FUZZ_CHECK(back.ts_us == rep.ts_us && back.opcode == rep.opcode && back.status == rep.status);
	FUZZ_CHECK(std::strcmp(back.text, rep.text) == 0);
	FUZZ_CHECK(back.coll_ctl == rep.coll_ctl && back.enc_active == rep.enc_active &&
		   back.pulses_per_revolution == rep.pulses_per_revolution &&
		   back.steps_per_period == rep.steps_per_period && back.enc_last_s == rep.enc_last_s);
	FUZZ_CHECK(same_bits(back.angle_degs, rep.angle_degs) && same_bits(back.zero_degs, rep.zero_degs));
	FUZZ_CHECK(back.ldr_active == rep.ldr_active && back.ldr_last_s == rep.ldr_last_s &&
		   back.cam_active == rep.cam_active && back.cam_last_s == rep.cam_last_s);
	FUZZ_CHECK(same_bits(back.p_offset_hori, rep.p_offset_hori) &&
		   same_bits(back.p_offset_vert, rep.p_offset_vert));
	for (int i = 0; i < 9; i++)
		FUZZ_CHECK(same_bits(back.p_rot[i], rep.p_rot[i]));
}

void request(const uint8_t *p, size_t n, int32_t spr)
{
	sensor_request req;
	req.opcode = 0xDEADBEEF;
	if (sensor_request_decode(p, n, &req) != 0) {
		// Answered with "Invalid Request", the request untouched.
		FUZZ_CHECK(n != SENSOR_REQUEST_SIZE && req.opcode == 0xDEADBEEF);
		return;
	}
	FUZZ_CHECK(n == SENSOR_REQUEST_SIZE);

	// The argument that the opcode names survives a round trip.
	uint8_t wire[SENSOR_REQUEST_SIZE];
	sensor_request_encode(req, wire);
	sensor_request back;
	FUZZ_CHECK(sensor_request_decode(wire, sizeof wire, &back) == 0 && back.opcode == req.opcode);
	if (req.opcode == SENSOR_OP_SET_COLL)
		FUZZ_CHECK(back.coll == req.coll);
	if (req.opcode == SENSOR_OP_SET_ZERO)
		FUZZ_CHECK(same_bits(back.zero_degs, req.zero_degs));

	const ctl_state st = snapshot(spr);
	sensor_reply rep;
	ctl_change chg;
	ctlsvr_build_reply(req, st, 123456789, &rep, &chg);
	check_text(rep);
	FUZZ_CHECK(rep.opcode == req.opcode);
	FUZZ_CHECK(rep.status == 0 || rep.status == 400 || rep.status == 501);
	FUZZ_CHECK(!chg.set_coll || req.opcode == SENSOR_OP_SET_COLL);
	if (chg.set_zero) {
		// A zero that is taken lies on the revolution: the matching reads it.
		FUZZ_CHECK(req.opcode == SENSOR_OP_SET_ZERO && rep.status == 0);
		FUZZ_CHECK(std::isfinite(chg.zero_steps) && chg.zero_steps >= 0 && chg.zero_steps <= spr);
	}
	FUZZ_CHECK(std::isfinite(rep.zero_degs) && rep.zero_degs >= -180 && rep.zero_degs <= 180);
	check_reply_round_trip(rep);
}

void reply(const uint8_t *p, size_t n)
{
	sensor_reply rep;
	rep.status = 12345;
	if (sensor_reply_decode(p, n, &rep) != 0) {
		FUZZ_CHECK(n != SENSOR_REPLY_SIZE && rep.status == 12345);
		return;
	}
	FUZZ_CHECK(n == SENSOR_REPLY_SIZE);
	check_text(rep);
	check_reply_round_trip(rep);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	static const int32_t sprs[4] = {51200, 1, 3600, INT32_MAX};
	const int32_t spr = sprs[(data[0] >> 1) & 3];
	if (data[0] & 1)
		reply(data + 1, size - 1);
	else
		request(data + 1, size - 1, spr);
	return 0;
}
