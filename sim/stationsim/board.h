// The control board: state codes, command handling and reports.
//
// Pure logic. The board drives the head through headkin; every call takes
// `now` (monotonic microseconds) and the caller serialises access to the head.
// State codes: 1 after power-on, self-check or soft reset until INITOK; 0 idle;
// 2 while the head moves; 255 while an error is injected.
#pragma once

#include "boardproto.h"
#include "headkin.h"

#include <cstddef>
#include <cstdint>

enum board_code : uint8_t {
	BOARD_IDLE = 0,
	BOARD_WAIT_INIT = 1,
	BOARD_MOVING = 2,
	BOARD_ERROR = 255,
};

// Acknowledgement codes the board answers with.
enum board_ack : uint8_t {
	BOARD_ACK_OK = 0,
	BOARD_ACK_UNKNOWN = 1,   // command not known
	BOARD_ACK_REFUSED = 2,   // not initialised, or in error
	BOARD_ACK_LIMIT = 3,     // target beyond the soft limits
	BOARD_ACK_BAD_SPEED = 4, // zero speed
};

struct board {
	bool initialised;
	bool error;
	uint8_t firmware;
	uint8_t model[2];
	double tempre;
	boardproto_param param;
};

void board_init(board *b);
uint8_t board_code_at(const board *b, const headkin *hk, int64_t now);
boardproto_state board_report(const board *b, const headkin *hk, int64_t now);
// Handles one command; writes the board's answer (one frame) into `out`.
// Returns the answer's length.
size_t board_handle(board *b, headkin *hk, const boardproto_cmd *cmd, int64_t now, uint8_t *out, size_t cap);
// Injected board error: on stops the head; off leaves the board waiting for
// INITOK, as after any fault the firmware had to recover from.
void board_set_error(board *b, headkin *hk, bool on, int64_t now);
// Model letters; `letters` holds one or two ASCII letters.
int board_set_model(board *b, const char *letters);
