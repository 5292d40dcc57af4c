// Wire codecs of the sensor control records: explicit little-endian, field by field.
#include "msgq/sensor_msg.h"

#include "base/byteio.h"

#include <bit>
#include <cstring>
#include <limits>

// Every double field takes exactly eight wire bytes, so a build whose double is not eight-byte
// binary64 stops here instead of sending values the peer would misread.
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559,
	      "the records carry IEEE 754 binary64 doubles");
// The offset tables below must end exactly at the record sizes.
static_assert(8 + 8 == SENSOR_REQUEST_SIZE, "request: argument ends the record");
// The text slot runs from 16 through 47, so a larger SENSOR_REPLY_TEXT_SIZE would overlap coll_ctl
// and fails the build.
static_assert(16 + SENSOR_REPLY_TEXT_SIZE == 48, "reply: text ends where coll_ctl starts");
// p_rot takes 9 × 8 = 72 bytes from offset 120, ending at 192.
static_assert(120 + sizeof(sensor_reply::p_rot) == SENSOR_REPLY_SIZE, "reply: p_rot ends the record");
static_assert(sizeof(sensor_invalid_request) == SENSOR_REQUEST_SIZE);

// The bytes after the terminating zero are zero-initialised, so all sixteen are defined.
const uint8_t sensor_invalid_request[SENSOR_REQUEST_SIZE] = {
	'I', 'n', 'v', 'a', 'l', 'i', 'd', ' ', 'R', 'e', 'q', 'u', 'e', 's', 't', 0,
};


void sensor_request_encode(const sensor_request &req, uint8_t out[SENSOR_REQUEST_SIZE])
{
	// Zeroing first leaves the reserved bytes 4..7 and any unused argument bytes zero; for
	// example, SET_COLL leaves 12..15 zero.
	memset(out, 0, SENSOR_REQUEST_SIZE);
	le_put32(out + 0, req.opcode);
	// SENSOR_OP_STATUS and any other opcode write no argument, so bytes 8..15 stay zero.
	if (req.opcode == SENSOR_OP_SET_COLL)
		le_puti32(out + 8, req.coll);
	else if (req.opcode == SENSOR_OP_SET_ZERO)
		le_putf64(out + 8, req.zero_degs);
}

int sensor_request_decode(const uint8_t *buf, size_t len, sensor_request *req)
{
	// The length is checked before any read, so a short buffer is never read past its end.
	if (len != SENSOR_REQUEST_SIZE)
		return -1;
	req->opcode = le_get32(buf + 0);
	req->coll = le_geti32(buf + 8);
	req->zero_degs = le_getf64(buf + 8);
	return 0;
}

void sensor_reply_encode(const sensor_reply &rep, uint8_t out[SENSOR_REPLY_SIZE])
{
	memset(out, 0, SENSOR_REPLY_SIZE);
	le_put64(out + 0, static_cast<uint64_t>(rep.ts_us));
	le_put32(out + 8, rep.opcode);
	le_puti32(out + 12, rep.status);
	// The bound of 31 keeps strnlen inside rep.text even without a terminator, and byte 47 keeps
	// the memset's zero.
	memcpy(out + 16, rep.text, strnlen(rep.text, SENSOR_REPLY_TEXT_SIZE - 1));
	le_puti32(out + 48, rep.coll_ctl);
	le_puti32(out + 52, rep.enc_active);
	le_put32(out + 56, rep.pulses_per_revolution);
	le_put32(out + 60, rep.steps_per_period);
	le_put32(out + 64, rep.enc_last_s);
	// Bytes 68..71 stay zero so that the double starts at 72.
	le_putf64(out + 72, rep.angle_degs);
	le_putf64(out + 80, rep.zero_degs);
	le_puti32(out + 88, rep.ldr_active);
	le_put32(out + 92, rep.ldr_last_s);
	le_puti32(out + 96, rep.cam_active);
	le_put32(out + 100, rep.cam_last_s);
	le_putf64(out + 104, rep.p_offset_hori);
	le_putf64(out + 112, rep.p_offset_vert);
	for (int i = 0; i < 9; i++)
		le_putf64(out + 120 + 8 * i, rep.p_rot[i]);
}

int sensor_reply_decode(const uint8_t *buf, size_t len, sensor_reply *rep)
{
	if (len != SENSOR_REPLY_SIZE)
		return -1;
	// This cast undoes the encoder's cast to unsigned, so a negative time comes back unchanged.
	rep->ts_us = static_cast<int64_t>(le_get64(buf + 0));
	rep->opcode = le_get32(buf + 8);
	rep->status = le_geti32(buf + 12);
	// All 32 bytes are copied and the last is then forced to zero, so a peer that filled the slot
	// yields 31 characters.
	memcpy(rep->text, buf + 16, SENSOR_REPLY_TEXT_SIZE);
	rep->text[SENSOR_REPLY_TEXT_SIZE - 1] = '\0';
	rep->coll_ctl = le_geti32(buf + 48);
	rep->enc_active = le_geti32(buf + 52);
	rep->pulses_per_revolution = le_get32(buf + 56);
	rep->steps_per_period = le_get32(buf + 60);
	rep->enc_last_s = le_get32(buf + 64);
	rep->angle_degs = le_getf64(buf + 72);
	rep->zero_degs = le_getf64(buf + 80);
	rep->ldr_active = le_geti32(buf + 88);
	rep->ldr_last_s = le_get32(buf + 92);
	rep->cam_active = le_geti32(buf + 96);
	rep->cam_last_s = le_get32(buf + 100);
	rep->p_offset_hori = le_getf64(buf + 104);
	rep->p_offset_vert = le_getf64(buf + 112);
	for (int i = 0; i < 9; i++)
		rep->p_rot[i] = le_getf64(buf + 120 + 8 * i);
	return 0;
}
