// Control-board serial frames, seen from the board: commands in, reports out.
//
// Frame: 7B, A0 + length, op, type, payload (big-endian fields), XOR of bytes
// 1 .. length-3, 7D. Pure logic.
#pragma once

#include <cstddef>
#include <cstdint>

struct boardproto_cmd {
	uint8_t op;   // 'C' miscellaneous, 'M' motion, anything else unknown
	uint8_t type; // command letter
	uint8_t sub;  // motion: second letter
	uint16_t w1;  // motion: target angle x100 or direction
	uint16_t w2;  // motion: speed x10
};

enum boardproto_result {
	BOARDPROTO_NEED_MORE = 0, // keep the bytes, wait for more
	BOARDPROTO_FRAME,         // *cmd filled
	BOARDPROTO_SKIP,          // *used bytes are not a frame
};

constexpr size_t BOARDPROTO_ACK_LEN = 7;
constexpr size_t BOARDPROTO_STATE_LEN = 16;
constexpr size_t BOARDPROTO_PARAM_LEN = 23;

struct boardproto_state {
	uint8_t st;
	int8_t turn;
	double angle;  // degrees
	double tempre; // degrees Celsius
	uint8_t sw[3]; // firmware number, two model letters
	uint8_t err;
};

struct boardproto_param {
	uint8_t gear;
	uint16_t elec_gear;
	double limit_max; // degrees
	double limit_min;
	int32_t learn;
	uint16_t learn_base;
	double heater_on; // degrees Celsius
	double heater_off;
};

// Finds the frame at the start of `p`; *used is the bytes to drop afterwards.
boardproto_result boardproto_parse(const uint8_t *p, size_t n, size_t *used, boardproto_cmd *cmd);
size_t boardproto_ack(uint8_t code, uint8_t out[BOARDPROTO_ACK_LEN]);
size_t boardproto_state_frame(const boardproto_state *s, uint8_t out[BOARDPROTO_STATE_LEN]);
size_t boardproto_param_frame(const boardproto_param *p, uint8_t out[BOARDPROTO_PARAM_LEN]);
