// Control-board frames: command codes, report records, frame building and the
// receive scan. Pure functions of bytes and times; no descriptors, no clocks.
//
// Frame, both directions: 0x7B, 0xA0 + total length (low 5 bits), op word, type,
// payload (big-endian fields), XOR of bytes 1..length-3, 0x7D.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Result codes of the module beside 0 and system errno values.
enum : int {
	SERCMD_EINVAL = 1001,
	SERCMD_ENOTSUP = 1002,
	SERCMD_EREFUSE = 1003,
	SERCMD_ENODATA = 1004,
	SERCMD_EBUSY = 1005,
};

// Miscellaneous command codes for sercmd_ctrl_misc. They overlap the result
// codes above in value; the board protocol fixed both sets.
enum : int {
	MISC_OP_READPARAMS = 1002,
	MISC_OP_GETSTATE = 1003,
	MISC_OP_SELFCHECK = 1004,
	MISC_OP_F = 1005,
	MISC_OP_SOFTRESET = 1006,
	MISC_OP_INITOK = 1007,
	MISC_OP_SETERROR = 1008, // has no frame: always refused
	MISC_OP_SELFLEARN = 1009,
};

// Motion modes for sercmd_ctrl_motion; any mode other than 0 and 1 rotates.
enum : int {
	MOTION_STOP = 0,
	MOTION_GOTO = 1,
	MOTION_ROTATE = 2,
};

constexpr size_t SERCMD_MISC_FRAME_LEN = 6;
constexpr size_t SERCMD_MOTION_FRAME_LEN = 11;
// Fixed layouts of the board's reports; a frame of a known type that is
// shorter than its layout is dropped rather than read past its end.
constexpr size_t SERCMD_ACK_FRAME_LEN = 7;
constexpr size_t SERCMD_STATE_FRAME_LEN = 16;
constexpr size_t SERCMD_PARAM_FRAME_LEN = 23;

// Each record begins with its arrival time in monotonic microseconds;
// 0 means nothing has been received yet.
struct sercmd_state {
	uint64_t ts_us;
	int st;        // board control state: 0 stopped, 1 waiting for INITOK, 2 moving, 255 error
	int turn;
	double angle;  // head angle, degrees
	float tempre;  // temperature
	int sw[3];     // number, then the two model letters
	int err;
};

struct sercmd_param {
	uint64_t ts_us;
	int gear;
	int elec_gear;
	float limit[2];   // soft maximum, soft minimum
	int32_t learn[2]; // self-check parameter (signed 32-bit), base (unsigned 16-bit)
	float heater[2];
};

struct sercmd_ack {
	uint64_t ts_us;
	int code; // 0 accepted
};

using sercmd_misc_frame = std::array<uint8_t, SERCMD_MISC_FRAME_LEN>;
using sercmd_motion_frame = std::array<uint8_t, SERCMD_MOTION_FRAME_LEN>;

// The check byte of a frame of `len` bytes: the XOR of bytes 1 to len-3.
uint8_t sercmd_checksum(const uint8_t *frame, size_t len);
// Completes a frame of `len` bytes (6 to 31) whose op word, type and payload are
// in place: start byte, length byte, check byte and end byte. Both directions of
// the line (and the simulated board) frame this way.
void sercmd_frame_seal(uint8_t *frame, size_t len);

// Builds the frame of a miscellaneous command. Returns 0, or SERCMD_EINVAL
// for a code without a frame (frame left untouched).
int sercmd_frame_misc(int code, sercmd_misc_frame &frame);

// Builds a motion frame. For MOTION_GOTO `value` is the target in degrees,
// sent as trunc(value * 100) in a signed 16-bit field; for a rotation it is the
// direction (> 0 counter-clockwise). `speed` in degrees per second is sent as
// trunc(speed * 10) in an unsigned 16-bit field. Both products are taken in
// single precision. A value the frame uses that is not finite, a target or
// speed whose product does not fit its field, or a negative speed returns
// SERCMD_EINVAL (frame left untouched). MOTION_STOP ignores both values, so a
// stop can always be built.
int sercmd_frame_motion(int mode, float value, float speed, sercmd_motion_frame &frame);

constexpr float SERCMD_TARGET_SCALE = 100.0f; // target field: degrees x 100, signed
constexpr float SERCMD_SPEED_SCALE = 10.0f;   // speed field: degrees/s x 10, unsigned

// Whether a target (degrees) or a speed (degrees per second) can be sent:
// what sercmd_frame_motion accepts for MOTION_GOTO, for callers that check a
// value before it is stored.
bool sercmd_target_fits(double degrees);
bool sercmd_speed_fits(double degrees_per_s);

// What one scan of received bytes found.
struct sercmd_scan_result {
	size_t used = 0;         // bytes consumed from the front; keep the rest for the next read
	bool has_state = false;  // the records hold the last frame of each kind in the bytes
	bool has_param = false;
	bool has_ack = false;
	sercmd_state state{};
	sercmd_param param{};
	sercmd_ack ack{};
	std::string out;         // the scan's messages for standard output, in order
	std::string err;         // and for standard error
};

// Scans `len` bytes for board frames. Records found carry `now_us` as their
// arrival time. Garbage is skipped a byte at a time (a length under 6 counts
// as garbage); a frame with a bad end byte or checksum is skipped whole. The
// unconsumed tail (fewer than 5 bytes, or an incomplete frame) is always
// shorter than the longest frame, so a receive buffer never fills up.
sercmd_scan_result sercmd_scan(const uint8_t *buf, size_t len, uint64_t now_us);
