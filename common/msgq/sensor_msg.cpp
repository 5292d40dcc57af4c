// Wire codecs of the sensor control records: explicit little-endian, field by field.
#include "msgq/sensor_msg.h"

#include <bit>
#include <cstring>
#include <limits>

static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559,
	      "the records carry IEEE 754 binary64 doubles");
// The offset tables below must end exactly at the record sizes.
static_assert(8 + 8 == SENSOR_REQUEST_SIZE, "request: argument ends the record");
static_assert(16 + SENSOR_REPLY_TEXT_SIZE == 48, "reply: text ends where coll_ctl starts");
static_assert(120 + sizeof(sensor_reply::p_rot) == SENSOR_REPLY_SIZE, "reply: p_rot ends the record");
static_assert(sizeof(sensor_invalid_request) == SENSOR_REQUEST_SIZE);

const uint8_t sensor_invalid_request[SENSOR_REQUEST_SIZE] = {
	'I', 'n', 'v', 'a', 'l', 'i', 'd', ' ', 'R', 'e', 'q', 'u', 'e', 's', 't', 0,
};

namespace {

void put_u32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u64(uint8_t *p, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_i32(uint8_t *p, int32_t v) { put_u32(p, static_cast<uint32_t>(v)); }
void put_f64(uint8_t *p, double v) { put_u64(p, std::bit_cast<uint64_t>(v)); }

uint32_t get_u32(const uint8_t *p)
{
	uint32_t v = 0;
	for (int i = 3; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

uint64_t get_u64(const uint8_t *p)
{
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

int32_t get_i32(const uint8_t *p) { return static_cast<int32_t>(get_u32(p)); }
double get_f64(const uint8_t *p) { return std::bit_cast<double>(get_u64(p)); }

} // namespace

void sensor_request_encode(const sensor_request &req, uint8_t out[SENSOR_REQUEST_SIZE])
{
	memset(out, 0, SENSOR_REQUEST_SIZE);
	put_u32(out + 0, req.opcode);
	if (req.opcode == SENSOR_OP_SET_COLL)
		put_i32(out + 8, req.coll);
	else if (req.opcode == SENSOR_OP_SET_ZERO)
		put_f64(out + 8, req.zero_degs);
}

int sensor_request_decode(const uint8_t *buf, size_t len, sensor_request *req)
{
	if (len != SENSOR_REQUEST_SIZE)
		return -1;
	req->opcode = get_u32(buf + 0);
	req->coll = get_i32(buf + 8);
	req->zero_degs = get_f64(buf + 8);
	return 0;
}

void sensor_reply_encode(const sensor_reply &rep, uint8_t out[SENSOR_REPLY_SIZE])
{
	memset(out, 0, SENSOR_REPLY_SIZE);
	put_u64(out + 0, static_cast<uint64_t>(rep.ts_us));
	put_u32(out + 8, rep.opcode);
	put_i32(out + 12, rep.status);
	memcpy(out + 16, rep.text, strnlen(rep.text, SENSOR_REPLY_TEXT_SIZE - 1));
	put_i32(out + 48, rep.coll_ctl);
	put_i32(out + 52, rep.enc_active);
	put_u32(out + 56, rep.pulses_per_revolution);
	put_u32(out + 60, rep.steps_per_period);
	put_u32(out + 64, rep.enc_last_s);
	put_f64(out + 72, rep.angle_degs);
	put_f64(out + 80, rep.zero_degs);
	put_i32(out + 88, rep.ldr_active);
	put_u32(out + 92, rep.ldr_last_s);
	put_i32(out + 96, rep.cam_active);
	put_u32(out + 100, rep.cam_last_s);
	put_f64(out + 104, rep.p_offset_hori);
	put_f64(out + 112, rep.p_offset_vert);
	for (int i = 0; i < 9; i++)
		put_f64(out + 120 + 8 * i, rep.p_rot[i]);
}

int sensor_reply_decode(const uint8_t *buf, size_t len, sensor_reply *rep)
{
	if (len != SENSOR_REPLY_SIZE)
		return -1;
	rep->ts_us = static_cast<int64_t>(get_u64(buf + 0));
	rep->opcode = get_u32(buf + 8);
	rep->status = get_i32(buf + 12);
	memcpy(rep->text, buf + 16, SENSOR_REPLY_TEXT_SIZE);
	rep->text[SENSOR_REPLY_TEXT_SIZE - 1] = '\0';
	rep->coll_ctl = get_i32(buf + 48);
	rep->enc_active = get_i32(buf + 52);
	rep->pulses_per_revolution = get_u32(buf + 56);
	rep->steps_per_period = get_u32(buf + 60);
	rep->enc_last_s = get_u32(buf + 64);
	rep->angle_degs = get_f64(buf + 72);
	rep->zero_degs = get_f64(buf + 80);
	rep->ldr_active = get_i32(buf + 88);
	rep->ldr_last_s = get_u32(buf + 92);
	rep->cam_active = get_i32(buf + 96);
	rep->cam_last_s = get_u32(buf + 100);
	rep->p_offset_hori = get_f64(buf + 104);
	rep->p_offset_vert = get_f64(buf + 112);
	for (int i = 0; i < 9; i++)
		rep->p_rot[i] = get_f64(buf + 120 + 8 * i);
	return 0;
}
