// Control-board frames: building commands and scanning the board's reports.
#include "sercmd/sercmd_frame.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

constexpr uint8_t FRAME_START = 0x7B;
constexpr uint8_t FRAME_END = 0x7D;
constexpr uint8_t LEN_MARK = 0xA0; // both bits must be set in byte 1
constexpr uint8_t LEN_MASK = 0x1F;
constexpr size_t SCAN_MIN = 5;
// The shortest frame: header, op word, type, checksum, end.
constexpr size_t FRAME_MIN = 6;

template <size_t N> void seal(std::array<uint8_t, N> &f)
{
	static_assert(N >= FRAME_MIN && N <= LEN_MASK);
	sercmd_frame_seal(f.data(), N);
}

void put_be16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}

uint16_t be16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
	       static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int16_t sbe16(const uint8_t *p)
{
	return static_cast<int16_t>(be16(p));
}

float tenths(const uint8_t *p)
{
	return static_cast<float>(sbe16(p) * 0.1);
}

// The board reads trunc(v * scale), the product taken in single precision, as
// a 16-bit field: a target as signed, a speed as unsigned. A value whose image
// does not fit its field would reach the board as another value (400 degrees
// as -255.36), so it is refused, as are NaN and infinities.
bool scaled16(float v, float scale, int32_t lo, int32_t hi, uint16_t *out)
{
	if (!std::isfinite(v))
		return false;
	const float p = v * scale;
	// Truncation toward zero lands in [lo, hi] exactly for p in (lo - 1, hi + 1).
	if (!(p > static_cast<float>(lo) - 1.0f && p < static_cast<float>(hi) + 1.0f))
		return false;
	*out = static_cast<uint16_t>(static_cast<int32_t>(p));
	return true;
}

void append(std::string &to, const char *fmt, int a, int b = 0)
{
	char line[96];
	int n = std::snprintf(line, sizeof line, fmt, a, b);
	if (n > 0)
		to.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

void read_state(const uint8_t *f, sercmd_state *s)
{
	s->st = f[4];
	s->turn = static_cast<int8_t>(f[5]);
	s->angle = sbe16(f + 6) * 0.01;
	s->tempre = tenths(f + 8);
	s->sw[0] = f[10];
	s->sw[1] = f[11];
	s->sw[2] = f[12];
	s->err = f[13];
}

void read_param(const uint8_t *f, sercmd_param *p)
{
	p->gear = f[4];
	p->elec_gear = be16(f + 5);
	p->limit[0] = tenths(f + 7);
	p->limit[1] = tenths(f + 9);
	p->learn[0] = static_cast<int32_t>(be32(f + 11));
	p->learn[1] = be16(f + 15);
	p->heater[0] = tenths(f + 17);
	p->heater[1] = tenths(f + 19);
}

// Handles one whole frame of `len` bytes whose start and length were checked.
void take_frame(const uint8_t *f, size_t len, uint64_t now_us, sercmd_scan_result *r)
{
	if (f[len - 1] != FRAME_END) {
		r->err += "sercm end syn failed\n";
		return;
	}
	if (sercmd_checksum(f, len) != f[len - 2]) {
		r->err += "sercmd sumcheck failed\n";
		return;
	}
	const uint8_t op = f[2], type = f[3];
	if (op == 'A' && type == 'C' && len >= SERCMD_ACK_FRAME_LEN) {
		r->ack.ts_us = now_us;
		r->ack.code = f[4];
		r->has_ack = true;
		if (r->ack.code != 0)
			append(r->err, "sercmd ack code=%d\n", r->ack.code);
	} else if (op == 'A' && type == 'S' && len >= SERCMD_STATE_FRAME_LEN) {
		r->state.ts_us = now_us;
		read_state(f, &r->state);
		r->has_state = true;
	} else if (op == 'A' && type == 'P' && len >= SERCMD_PARAM_FRAME_LEN) {
		r->param.ts_us = now_us;
		read_param(f, &r->param);
		r->has_param = true;
	} else {
		append(r->out, "sercmd drop unsupported op word='%c' type='%c'\n", op, type);
	}
}

} // namespace

uint8_t sercmd_checksum(const uint8_t *frame, size_t len)
{
	uint8_t sum = 0;
	for (size_t i = 1; i + 2 < len; i++)
		sum ^= frame[i];
	return sum;
}

void sercmd_frame_seal(uint8_t *frame, size_t len)
{
	frame[0] = FRAME_START;
	frame[1] = static_cast<uint8_t>(LEN_MARK | len);
	frame[len - 2] = sercmd_checksum(frame, len);
	frame[len - 1] = FRAME_END;
}

int sercmd_frame_misc(int code, sercmd_misc_frame &frame)
{
	uint8_t type;
	switch (code) {
	case MISC_OP_READPARAMS: type = 'R'; break;
	case MISC_OP_GETSTATE: type = 'A'; break;
	case MISC_OP_SELFCHECK: type = 'C'; break;
	case MISC_OP_F: type = 'F'; break;
	case MISC_OP_SOFTRESET: type = 'E'; break;
	case MISC_OP_INITOK: type = 'I'; break;
	case MISC_OP_SELFLEARN: type = 'D'; break;
	default: return SERCMD_EINVAL;
	}
	sercmd_misc_frame f{};
	f[2] = 'C';
	f[3] = type;
	seal(f);
	frame = f;
	return 0;
}

int sercmd_frame_motion(int mode, float value, float speed, sercmd_motion_frame &frame)
{
	sercmd_motion_frame f{};
	f[2] = 'M';
	if (mode == MOTION_STOP) {
		f[3] = 'A';
		f[4] = 'P';
	} else {
		uint16_t arg, spd;
		// A negative speed has no meaning in the unsigned field.
		if (!(speed >= 0.0f) || !scaled16(speed, SERCMD_SPEED_SCALE, 0, UINT16_MAX, &spd))
			return SERCMD_EINVAL;
		if (mode == MOTION_GOTO) {
			if (!scaled16(value, SERCMD_TARGET_SCALE, INT16_MIN, INT16_MAX, &arg))
				return SERCMD_EINVAL;
			f[3] = 'A';
		} else {
			// A direction has no sign when it is NaN.
			if (!std::isfinite(value))
				return SERCMD_EINVAL;
			arg = value > 0 ? 0x0001 : 0xFFFF;
			f[3] = 'C';
		}
		f[4] = 'S';
		put_be16(&f[5], arg);
		put_be16(&f[7], spd);
	}
	seal(f);
	frame = f;
	return 0;
}

// The callers' values are doubles; one beyond float range has no float to
// convert to, so it does not fit either.
bool sercmd_target_fits(double degrees)
{
	uint16_t v;
	return std::fabs(degrees) < 1e30 && scaled16(static_cast<float>(degrees), SERCMD_TARGET_SCALE, INT16_MIN,
						     INT16_MAX, &v);
}

bool sercmd_speed_fits(double degrees_per_s)
{
	uint16_t v;
	return degrees_per_s >= 0 && degrees_per_s < 1e30 &&
	       scaled16(static_cast<float>(degrees_per_s), SERCMD_SPEED_SCALE, 0, UINT16_MAX, &v);
}

sercmd_scan_result sercmd_scan(const uint8_t *buf, size_t len, uint64_t now_us)
{
	sercmd_scan_result r;
	if (!buf)
		return r;
	size_t off = 0;
	while (len - off >= SCAN_MIN) {
		const uint8_t *p = buf + off;
		const size_t flen = p[1] & LEN_MASK;
		// A length under the shortest frame cannot be a frame start; taking
		// it as one would advance by nothing or read before the frame.
		if (p[0] != FRAME_START || (p[1] & LEN_MARK) != LEN_MARK || flen < FRAME_MIN) {
			off++;
			continue;
		}
		if (flen > len - off)
			break;
		take_frame(p, flen, now_us, &r);
		off += flen;
	}
	r.used = off;
	return r;
}
