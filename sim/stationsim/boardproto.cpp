// Control-board serial frames.
#include "boardproto.h"

#include "base/byteio.h"
#include "sercmd/sercmd_frame.h"

#include <cmath>

// Each call looks only at the start of p: NEED_MORE leaves the bytes for a later call, SKIP drops
// *used bytes (one here), and FRAME drops the whole frame.
boardproto_result boardproto_parse(const uint8_t *p, size_t n, size_t *used, boardproto_cmd *cmd)
{
	*used = 0;
	if (n == 0)
		return BOARDPROTO_NEED_MORE;
	if (p[0] != 0x7B) {
		*used = 1;
		return BOARDPROTO_SKIP;
	}
	if (n < 2)
		return BOARDPROTO_NEED_MORE;
	// The length is the low five bits, so frames run from 6 to 31 bytes; 6 is the shortest frame,
	// with no payload.
	size_t len = p[1] & 0x1F;
	if ((p[1] & 0xA0) != 0xA0 || len < 6) {
		*used = 1;
		return BOARDPROTO_SKIP;
	}
	if (n < len)
		return BOARDPROTO_NEED_MORE;
	// A bad frame may be a stray 7B inside line noise: resynchronise one byte
	// on, so that a real command right behind it is not swallowed.
	if (p[len - 1] != 0x7D || sercmd_checksum(p, len) != p[len - 2]) {
		*used = 1;
		return BOARDPROTO_SKIP;
	}
	*used = len;
	*cmd = boardproto_cmd{p[2], p[3], 0, 0, 0};
	// Motion commands are 11 bytes: start, length, op, type, sub letter, two big-endian words,
	// checksum and end.
	if (p[2] == 'M' && len == 11) {
		cmd->sub = p[4];
		cmd->w1 = be_get16(p + 5);
		cmd->w2 = be_get16(p + 7);
	} else if (!(p[2] == 'C' && len == 6)) {
		cmd->op = 0; // a shape the board does not know
	}
	return BOARDPROTO_FRAME;
}

static void finish(uint8_t *f, size_t len, uint8_t type)
{
	// Every answer goes out with op 'A' and a type letter for its kind: 'C' for an ack, 'S' for
	// state, 'P' for parameters.
	f[2] = 'A';
	f[3] = type;
	sercmd_frame_seal(f, len);
}

static uint16_t scaled16(double v, double scale)
{
	// Rounds to the nearest step and saturates to int16; !(r > -32768) also sends NaN to the
	// minimum. 123.456 at scale 100 gives 12346, and 400.0 gives 32767.
	double r = std::round(v * scale);
	if (!(r > -32768.0))
		r = -32768.0;
	if (r > 32767.0)
		r = 32767.0;
	return static_cast<uint16_t>(static_cast<int16_t>(r));
}

size_t boardproto_ack(uint8_t code, uint8_t out[BOARDPROTO_ACK_LEN])
{
	out[4] = code;
	finish(out, BOARDPROTO_ACK_LEN, 'C');
	return BOARDPROTO_ACK_LEN;
}

size_t boardproto_state_frame(const boardproto_state *s, uint8_t out[BOARDPROTO_STATE_LEN])
{
	out[4] = s->st;
	out[5] = static_cast<uint8_t>(s->turn);
	be_put16(out + 6, scaled16(s->angle, 100.0));
	// Temperature goes in tenths: 31.5 becomes 315.
	be_put16(out + 8, scaled16(s->tempre, 10.0));
	out[10] = s->sw[0];
	out[11] = s->sw[1];
	out[12] = s->sw[2];
	out[13] = s->err;
	finish(out, BOARDPROTO_STATE_LEN, 'S');
	return BOARDPROTO_STATE_LEN;
}

size_t boardproto_param_frame(const boardproto_param *p, uint8_t out[BOARDPROTO_PARAM_LEN])
{
	out[4] = p->gear;
	be_put16(out + 5, p->elec_gear);
	// Limits go in tenths of a degree here: -270.0 becomes -2700, sent as F5 74.
	be_put16(out + 7, scaled16(p->limit_max, 10.0));
	be_put16(out + 9, scaled16(p->limit_min, 10.0));
	be_put32(out + 11, static_cast<uint32_t>(p->learn));
	be_put16(out + 15, p->learn_base);
	be_put16(out + 17, scaled16(p->heater_on, 10.0));
	be_put16(out + 19, scaled16(p->heater_off, 10.0));
	finish(out, BOARDPROTO_PARAM_LEN, 'P');
	return BOARDPROTO_PARAM_LEN;
}
