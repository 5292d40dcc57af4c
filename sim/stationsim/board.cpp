// The control board's behaviour.
#include "board.h"

#include <cctype>
#include <cstring>

// Value-initialises the whole board first, so initialised and error start false and the board
// reports BOARD_WAIT_INIT until an 'I' command arrives.
void board_init(board *b)
{
	*b = board{};
	b->firmware = 3;
	b->model[0] = 'A';
	b->model[1] = 'S';
	b->tempre = 31.5;
	// The limits are in degrees: motion refuses a go-to target above 270.0 or below -270.0.
	b->param = boardproto_param{30, 10000, 270.0, -270.0, 123456, 1024, 5.0, 40.0};
}

uint8_t board_code_at(const board *b, const headkin *hk, int64_t now)
{
	// The order sets precedence: an injected error reports 255 even while the head moves, and
	// waiting for INITOK also hides motion.
	if (b->error)
		return BOARD_ERROR;
	if (!b->initialised)
		return BOARD_WAIT_INIT;
	return headkin_moving(hk, now) ? BOARD_MOVING : BOARD_IDLE;
}

boardproto_state board_report(const board *b, const headkin *hk, int64_t now)
{
	boardproto_state s{};
	s.st = board_code_at(b, hk, now);
	s.turn = static_cast<int8_t>(headkin_direction(hk, now));
	s.angle = headkin_board_angle(hk, now);
	s.tempre = b->tempre;
	s.sw[0] = b->firmware;
	s.sw[1] = b->model[0];
	s.sw[2] = b->model[1];
	// err is nonzero only while an error is injected.
	s.err = b->error ? 0x21 : 0;
	return s;
}

static uint8_t motion(board *b, headkin *hk, const boardproto_cmd *c, int64_t now)
{
	if (c->type == 'A' && c->sub == 'P') {
		// Stopping is always allowed: it is what the station sends to get out
		// of any trouble.
		headkin_stop(hk, now);
		return BOARD_ACK_OK;
	}
	bool go = c->type == 'A' && c->sub == 'S';
	bool rot = c->type == 'C' && c->sub == 'S';
	if (!go && !rot)
		return BOARD_ACK_UNKNOWN;
	if (b->error || !b->initialised)
		return BOARD_ACK_REFUSED;
	// w2 carries speed x10 and is unsigned, so only w2 == 0 gives BOARD_ACK_BAD_SPEED; w2 = 25
	// means 2.5.
	double speed = c->w2 / 10.0;
	if (speed <= 0.0)
		return BOARD_ACK_BAD_SPEED;
	if (go) {
		// The target is signed hundredths of a degree: w1 = 0xFF38 reads as -200, giving -2.00
		// degrees.
		double target = static_cast<int16_t>(c->w1) / 100.0;
		if (target > b->param.limit_max || target < b->param.limit_min)
			return BOARD_ACK_LIMIT;
		headkin_goto(hk, now, target, speed);
	} else {
		// Only the sign of w1 matters here; zero turns in the negative direction.
		headkin_rotate(hk, now, static_cast<int16_t>(c->w1) > 0 ? 1 : -1, speed);
	}
	return BOARD_ACK_OK;
}

static uint8_t misc(board *b, headkin *hk, const boardproto_cmd *c, int64_t now)
{
	switch (c->type) {
	case 'C': // self-check, then wait for INITOK as at power-on
	case 'E': // soft reset
		headkin_stop(hk, now);
		// Clearing initialised puts the board back to code 1 until the next INITOK.
		b->initialised = false;
		return BOARD_ACK_OK;
	case 'I':
		if (b->error)
			return BOARD_ACK_REFUSED;
		b->initialised = true;
		return BOARD_ACK_OK;
	case 'D': // self-learn: the simulated motor has nothing to learn
	case 'F':
		return BOARD_ACK_OK;
	default:
		return BOARD_ACK_UNKNOWN;
	}
}

size_t board_handle(board *b, headkin *hk, const boardproto_cmd *cmd, int64_t now, uint8_t *out, size_t cap)
{
	// cap must hold the longest answer, the parameter frame, even when a shorter one is sent;
	// otherwise nothing is written and 0 is returned.
	if (cap < BOARDPROTO_PARAM_LEN)
		return 0;
	if (cmd->op == 'C' && cmd->type == 'A') {
		boardproto_state s = board_report(b, hk, now);
		return boardproto_state_frame(&s, out);
	}
	if (cmd->op == 'C' && cmd->type == 'R')
		return boardproto_param_frame(&b->param, out);
	// Ops other than 'M' and 'C' get BOARD_ACK_UNKNOWN, including the 0 that the parser gives
	// frame shapes it does not know.
	uint8_t code = BOARD_ACK_UNKNOWN;
	if (cmd->op == 'M')
		code = motion(b, hk, cmd, now);
	else if (cmd->op == 'C')
		code = misc(b, hk, cmd, now);
	return boardproto_ack(code, out);
}

void board_set_error(board *b, headkin *hk, bool on, int64_t now)
{
	// Switching the error off drops initialisation only when an error was set; switching it off
	// while it is clear changes nothing else.
	if (on)
		headkin_stop(hk, now);
	else if (b->error)
		b->initialised = false;
	b->error = on;
}

int board_set_model(board *b, const char *letters)
{
	size_t n = std::strlen(letters);
	if (n < 1 || n > 2)
		return -1;
	for (size_t i = 0; i < n; i++)
		if (!std::isalpha(static_cast<unsigned char>(letters[i])))
			return -1;
	b->model[0] = static_cast<uint8_t>(letters[0]);
	// With one letter, the second model letter keeps its previous value.
	if (n == 2)
		b->model[1] = static_cast<uint8_t>(letters[1]);
	return 0;
}
