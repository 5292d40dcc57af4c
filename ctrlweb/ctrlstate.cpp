// The device state machine: INIT, ALIGN, BUSY, READY, SCAN, WATCH and ERROR.
#include "ctrlstate.h"

#include "sercmd/sercmd.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

const state_bundle M_STATE_BUNDLES[7] = {
	{STATE_ERROR, "ERROR", "something error"},  {STATE_INIT, "INIT", "initialize device"},
	{STATE_ALIGN, "ALIGN", "aligning angle"},   {STATE_BUSY, "BUSY", "busy moving"},
	{STATE_READY, "READY", "ready for scan"},   {STATE_SCAN, "SCAN", "scanning"},
	{STATE_WATCH, "WATCH", "watching"},
};

namespace {

// Positioning speed of the last alignment move: slow, so that the encoder's
// reading at the end is not disturbed by overshoot.
constexpr float ALIGN_FINAL_SPEED = 5.0f;
constexpr double ALIGN_TOLERANCE_DEGS = 0.01;
// A zero of exactly 0 reads as "not aligned" on the sensor side.
constexpr double ZERO_NOT_SET_SUBST = 0.0001;

constexpr int64_t INIT_GRACE_S = 59;
constexpr int64_t INITOK_INTERVAL_US = 199999;
constexpr int64_t STOP_INTERVAL_US = 99999;
constexpr int64_t COLL_RETRY_US = 99999;
constexpr int64_t READPARAMS_PAUSE_US = 100000;

bool fresh(uint64_t ts_us, int64_t now_us)
{
	// A zero time means the record has never arrived.
	return ts_us != 0 && now_us - static_cast<int64_t>(ts_us) <= CTRL_FRESH_US;
}

const char *name_or_empty(int state)
{
	const char *n = ctrlstate_name(state);
	return n ? n : "";
}

void stop_motor(control_ctx *c)
{
	(void)c->ops->motion(c->ops_arg, MOTION_STOP, 0.0f, 0.0f);
}

void move_to(control_ctx *c, double degs, double speed)
{
	(void)c->ops->motion(c->ops_arg, MOTION_GOTO, static_cast<float>(degs), static_cast<float>(speed));
}

void set_zero(control_ctx *c, double degs)
{
	sensor_request req{};
	req.opcode = SENSOR_OP_SET_ZERO;
	req.zero_degs = degs;
	// A lost reply leaves the copy as it was: the alignment measures again
	// after its cooldown.
	(void)c->ops->request(c->ops_arg, c, &req);
}

void enter_error(control_ctx *c, int64_t now, const char *msg)
{
	ctrlstate_transition(c, STATE_ERROR, now, "%s", msg);
}

// The first motion setting of the configuration that the board's fields
// cannot carry (the link refuses it rather than send another value), or null.
// The API keeps its values well inside; only a file edited by hand gets here.
const char *unsendable_setting(const qor_config *cfg)
{
	const auto &cc = cfg->control;
	const struct {
		const char *key;
		bool fits;
	} settings[] = {
		{"scan_speed", sercmd_speed_fits(cc.scan_speed)},
		{"zero_speed", sercmd_speed_fits(cc.zero_speed)},
		{"scan_start_angle", sercmd_target_fits(cc.scan_start_angle)},
		{"scan_stop_angle", sercmd_target_fits(cc.scan_stop_angle)},
		{"watching_angle", sercmd_target_fits(cc.watching_angle)},
	};
	for (const auto &v : settings)
		if (!v.fits)
			return v.key;
	return nullptr;
}

void format_config_msg(char *out, size_t size, const char *key)
{
	snprintf(out, size, "config error, control.%s out of range", key);
}

// Common checks of every state but ERROR: a configuration the board cannot
// run, or a failing sensor or board, enters ERROR.
void common_checks(control_ctx *c, int64_t now)
{
	const sensor_reply *s = c->sensor;
	char config_msg[64];
	if (const char *key = unsendable_setting(c->config)) {
		format_config_msg(config_msg, sizeof config_msg, key);
		enter_error(c, now, config_msg);
		fprintf(stderr, "%s\n", c->msg);
	} else if (c->board_state->st == BOARD_ERROR)
		enter_error(c, now, "control board error");
	else if (!fresh(s->ts_us, now))
		enter_error(c, now, "encoder/lidar/camera offline");
	else if (!s->enc_active || s->enc_last_s == 0)
		enter_error(c, now, "encoder offline");
	else if (!s->ldr_active)
		enter_error(c, now, "lidar offline");
	else if (!s->cam_active)
		enter_error(c, now, "camera offline");
}

void board_offline(control_ctx *c, int64_t now)
{
	enter_error(c, now, "control board offline");
}

void step_error(control_ctx *c, int64_t now)
{
	if (c->cooldown > 0)
		return;
	const sensor_reply *s = c->sensor;
	int st = c->board_state->st;
	if (st == BOARD_ERROR) {
		ctrlstate_set_msg(c, "control board error");
	} else if (st == BOARD_MOVING) {
		stop_motor(c);
		c->cooldown = 2;
	} else if (const char *key = unsendable_setting(c->config)) {
		// Held until the API sets a value that fits.
		char config_msg[64];
		format_config_msg(config_msg, sizeof config_msg, key);
		ctrlstate_set_msg(c, "%s", config_msg);
	} else if (fresh(s->ts_us, now) && s->cam_active && s->ldr_active && s->enc_active &&
		   s->enc_last_s != 0 && fresh(c->board_state->ts_us, now)) {
		// A stale status keeps its last flags; resuming on them would only
		// bounce back to ERROR at the next step.
		ctrlstate_transition(c, STATE_INIT, now, "resume init from error");
	}
}

void step_init(control_ctx *c, int64_t now)
{
	if (c->cooldown > 0)
		return;
	if (!fresh(c->board_state->ts_us, now)) {
		// The board may take up to a minute to boot after power-on.
		if (now / 1000000 - c->init_start_s > INIT_GRACE_S)
			board_offline(c, now);
		return;
	}
	if (c->board_param->ts_us == 0) {
		int rc = c->ops->misc(c->ops_arg, MISC_OP_READPARAMS);
		c->ops->sleep_us(c->ops_arg, READPARAMS_PAUSE_US);
		if (rc != 0)
			fprintf(stderr, "sercmd_ctl_misc MISC_OP_READPARAMS error, %s\n", sercmd_strerror(rc));
		c->cooldown = 2;
		return;
	}
	switch (c->board_state->st) {
	case BOARD_IDLE:
		c->align_step = 0;
		c->cooldown = 3;
		ctrlstate_transition(c, STATE_ALIGN, now, "aligning angle");
		break;
	case BOARD_WAIT_INITOK:
		if (now - c->_last_init_us > INITOK_INTERVAL_US) {
			(void)c->ops->misc(c->ops_arg, MISC_OP_INITOK);
			c->_last_init_us = now;
		}
		break;
	case BOARD_MOVING:
		if (now - c->_last_stop_us > STOP_INTERVAL_US) {
			stop_motor(c);
			c->_last_stop_us = now;
		}
		break;
	default:
		break;
	}
}

void final_align(control_ctx *c, int64_t now)
{
	printf("start final aligning\n");
	double enc = c->sensor->angle_degs;
	double zero = c->sensor->zero_degs;
	double ctl = c->board_state->angle;
	double new_zero = zero + enc - ctl;
	const char *name = name_or_empty(c->state);

	if (std::fabs(ctl - enc) > ALIGN_TOLERANCE_DEGS) {
		// The sensor reads a zero of exactly 0 as "never aligned"; a
		// correction that lands on 0 must not undo the alignment.
		if (new_zero == 0.0)
			new_zero = ZERO_NOT_SET_SUBST;
		printf("Control state='%s' Need aligning enc_degs=%.4lf ctl_degs=%.4lf zero_degs=%.4lf "
		       "new_zero_degs=%.4lf\n",
		       name, enc, ctl, zero, new_zero);
		set_zero(c, new_zero);
		c->cooldown = 5;
	} else if (zero != 0.0) {
		printf("Control state='%s' Finish aligning due tiny diff, enc_degs=%.4lf ctrl_degs=%.4lf "
		       "zero_degs=%.4lf\n",
		       name, enc, ctl, zero);
		ctrlstate_enter_busy(c, STATE_READY, 5, now, "busy to get ready");
	} else {
		// The encoder has no zero yet: give it one, even when the head
		// already agrees, so that it reports itself aligned.
		if (new_zero == 0.0)
			new_zero = ZERO_NOT_SET_SUBST;
		printf("Control state='%s' Need aligning enc_degs=%.4lf ctl_degs=%.4lf zero_degs=%.4lf "
		       "new_zero_degs=%.4lf\n",
		       name, enc, ctl, zero, new_zero);
		set_zero(c, new_zero);
		c->cooldown = 2;
	}
}

void step_align(control_ctx *c, int64_t now)
{
	if (!fresh(c->board_state->ts_us, now)) {
		board_offline(c, now);
		return;
	}
	if (c->cooldown > 0)
		return;
	if (c->board_state->st == BOARD_IDLE) {
		int before = c->align_step;
		// Approach zero from one side (-10 first), so that the final reading
		// is taken with the gear's backlash always on the same flank.
		switch (c->align_step) {
		case 0:
			move_to(c, -10.0, c->config->control.zero_speed);
			printf("main_move_to_angle to %.3lf\n", -10.0);
			c->align_step = 1;
			c->cooldown = 2;
			break;
		case 1:
			c->align_step = 2;
			break;
		case 2:
			move_to(c, 0.0, ALIGN_FINAL_SPEED);
			printf("main_move_to_angle to %.3lf\n", 0.0);
			c->align_step = 3;
			c->cooldown = 2;
			break;
		case 3:
			c->align_step = 4;
			break;
		default:
			break;
		}
		if (c->align_step != before)
			ctrlstate_set_msg(c, "aligning angle step %d", c->align_step);
	}
	if (c->align_step == 4)
		final_align(c, now);
}

void step_busy(control_ctx *c, int64_t now)
{
	if (c->cooldown > 0)
		return;
	if (c->busy_for != STATE_READY && c->busy_for != STATE_WATCH) {
		fprintf(stderr, "Control state='%s' strange busy_for '%s', try reset to busy_for '%s'", "BUSY",
			name_or_empty(c->busy_for), "READY");
		c->busy_for = STATE_READY;
		return;
	}
	if (!fresh(c->board_state->ts_us, now)) {
		board_offline(c, now);
		return;
	}
	int st = c->board_state->st;
	if (st == BOARD_MOVING) {
		if (c->need_move) {
			// The park move must start from rest; stop whatever runs.
			stop_motor(c);
			c->cooldown = 2;
			ctrlstate_set_msg(c, "busy triggering ready");
		}
	} else if (st == BOARD_IDLE) {
		if (c->need_move) {
			ctrlstate_move_to_ready(c);
			ctrlstate_set_msg(c, "busy moving to ready");
			c->cooldown = 3;
			c->need_move = 0;
		} else if (c->busy_for == STATE_READY) {
			ctrlstate_transition(c, STATE_READY, now, "ready for everything");
			printf("reach ready for busy_for_ready\n");
		} else {
			c->cooldown = 0;
			ctrlstate_transition(c, STATE_WATCH, now, "watching");
			(void)ctrlstate_set_collection(c, 1, now, true);
			printf("reach ready for busy_for_watch\n");
		}
	} else {
		ctrlstate_set_msg(c, "busy state with strange control state %d", st);
		fprintf(stderr, "Detect: %s\n", c->msg);
	}
}

void step_ready(control_ctx *c, int64_t now)
{
	if (!fresh(c->board_state->ts_us, now)) {
		board_offline(c, now);
		return;
	}
	int st = c->board_state->st;
	if (c->cooldown == 0 && st != BOARD_IDLE) {
		ctrlstate_set_msg(c, "ready state with strange control state %d", st);
		fprintf(stderr, "Detect: %s\n", c->msg);
	}
}

void step_scan(control_ctx *c, int64_t now)
{
	if (!fresh(c->board_state->ts_us, now)) {
		board_offline(c, now);
		return;
	}
	if (c->cooldown > 0)
		return;
	int st = c->board_state->st;
	if (st == BOARD_IDLE) {
		(void)ctrlstate_set_collection(c, 0, now, true);
		ctrlstate_enter_busy(c, STATE_READY, 5, now, "busy to get ready");
	} else if (st != BOARD_MOVING) {
		ctrlstate_set_msg(c, "scan state with strange control state %d", st);
	}
}

// Repeats a collection switch that did not go through until the sensor
// status shows it: a scan whose collection stays on keeps filling the
// streams, a watch whose collection stays off shows nothing.
void settle_collection(control_ctx *c, int64_t now)
{
	if (c->coll_pending == COLL_SETTLED)
		return;
	if (c->coll_pending == 1 && c->state != STATE_WATCH) {
		c->coll_pending = COLL_SETTLED;
		return;
	}
	const sensor_reply *s = c->sensor;
	// Only a status taken after the failed switch tells the truth.
	if (fresh(s->ts_us, now) && s->ts_us >= c->_last_coll_us &&
	    (s->coll_ctl != 0) == (c->coll_pending != 0)) {
		c->coll_pending = COLL_SETTLED;
		return;
	}
	if (now - c->_last_coll_us > COLL_RETRY_US)
		(void)ctrlstate_set_collection(c, c->coll_pending, now, true);
}

} // namespace

const char *ctrlstate_name(int state)
{
	if (state < 0 || state > 6)
		return nullptr;
	return M_STATE_BUNDLES[state].name;
}

void ctrlstate_set_msg(control_ctx *ctx, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(ctx->msg, sizeof(ctx->msg), fmt, ap);
	va_end(ap);
}

int ctrlstate_listen(control_ctx *ctx, ctrlstate_listener_fn fn, void *arg)
{
	if (ctx->n_listeners >= CTRLSTATE_MAX_LISTENERS)
		return -ENOSPC;
	ctx->listeners[ctx->n_listeners].fn = fn;
	ctx->listeners[ctx->n_listeners].arg = arg;
	ctx->n_listeners++;
	return 0;
}

void ctrlstate_unlisten(control_ctx *ctx, ctrlstate_listener_fn fn, void *arg)
{
	for (int i = 0; i < ctx->n_listeners; i++) {
		if (ctx->listeners[i].fn != fn || ctx->listeners[i].arg != arg)
			continue;
		for (int j = i + 1; j < ctx->n_listeners; j++)
			ctx->listeners[j - 1] = ctx->listeners[j];
		ctx->n_listeners--;
		return;
	}
}

void ctrlstate_transition(control_ctx *ctx, int new_state, int64_t now_us, const char *fmt, ...)
{
	ctrlstate_event ev{};
	ev.now_us = now_us;
	ev.old_state = ctx->state;
	ev.new_state = new_state;
	ctx->state = new_state;
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(ctx->msg, sizeof(ctx->msg), fmt, ap);
	va_end(ap);
	memcpy(ev.msg, ctx->msg, sizeof(ev.msg));
	for (int i = 0; i < ctx->n_listeners; i++)
		ctx->listeners[i].fn(ctx->listeners[i].arg, &ev);
}

void ctrlstate_enter_busy(control_ctx *ctx, int target, int cooldown, int64_t now_us, const char *msg)
{
	ctx->busy_for = target;
	ctx->cooldown = cooldown;
	ctx->need_move = target == STATE_READY ? 1 : 0;
	ctrlstate_transition(ctx, STATE_BUSY, now_us, "%s", msg);
}

void ctrlstate_tick(control_ctx *ctx)
{
	if (ctx->cooldown > 0)
		ctx->cooldown--;
}

int ctrlstate_command(control_ctx *ctx, int cmd, int64_t now_us, const char **why)
{
	const auto &cc = ctx->config->control;
	switch (cmd) {
	case CTRL_CMD_SCAN_START: {
		if (ctx->state != STATE_READY)
			return CTRL_CMD_NOT_NOW;
		// Without collection the scan would yield no points while the
		// operator believes it runs: refuse it and move nothing.
		int rc = ctrlstate_set_collection(ctx, 1, now_us, false);
		if (rc != 0) {
			const char *text = ctx->ops->request_strerror(ctx->ops_arg, rc);
			fprintf(stderr, "SCAN_START collection on failed, %s\n", text);
			if (why)
				*why = text;
			return CTRL_CMD_SENSOR_FAILED;
		}
		if (ctrlstate_continuous(ctx)) {
			(void)ctx->ops->motion(ctx->ops_arg, MOTION_ROTATE, 1.0f, static_cast<float>(cc.scan_speed));
			printf("main_start_scan continuous\n");
		} else {
			(void)ctx->ops->motion(ctx->ops_arg, MOTION_GOTO, static_cast<float>(cc.scan_stop_angle),
					       static_cast<float>(cc.scan_speed));
			printf("main_start_scan to %.3lf\n", cc.scan_stop_angle);
		}
		ctx->cooldown = 3;
		ctrlstate_transition(ctx, STATE_SCAN, now_us, "scanning");
		return 0;
	}
	case CTRL_CMD_SCAN_STOP:
		if (ctx->state == STATE_READY)
			return 0;
		if (ctx->state != STATE_SCAN && ctx->state != STATE_WATCH)
			return CTRL_CMD_NOT_NOW;
		// A failed switch is repeated by the step until the sensor status
		// shows collection off.
		(void)ctrlstate_set_collection(ctx, 0, now_us, true);
		if (ctx->state == STATE_SCAN) {
			stop_motor(ctx);
			ctx->ops->sleep_us(ctx->ops_arg, 100000);
		}
		ctrlstate_enter_busy(ctx, STATE_READY, 2, now_us, "busy for ready");
		return 0;
	case CTRL_CMD_ALIGN_ZERO:
		if (ctx->state != STATE_READY)
			return CTRL_CMD_NOT_NOW;
		(void)ctx->ops->misc(ctx->ops_arg, MISC_OP_SELFCHECK);
		ctx->init_start_s = static_cast<int32_t>(now_us / 1000000);
		ctx->cooldown = 3;
		ctrlstate_transition(ctx, STATE_INIT, now_us, "init device");
		return 0;
	case CTRL_CMD_SCAN_WATCH:
		if (ctx->state != STATE_READY)
			return CTRL_CMD_NOT_NOW;
		move_to(ctx, cc.watching_angle, cc.zero_speed);
		printf("main_move_to_watch to %.3lf\n", cc.watching_angle);
		ctrlstate_enter_busy(ctx, STATE_WATCH, 5, now_us, "ready to watch");
		return 0;
	default:
		return CTRL_CMD_NOT_NOW;
	}
}

void ctrlstate_start_angle_changed(control_ctx *ctx, int64_t now_us)
{
	// INIT and ALIGN must finish the alignment first, and SCAN and WATCH end
	// with their own park, which then uses the new angle.
	if (ctx->state == STATE_READY || ctx->state == STATE_BUSY)
		ctrlstate_enter_busy(ctx, STATE_READY, 2, now_us, "busy to get ready");
}

void ctrlstate_check_valid(control_ctx *ctx, int64_t now_us)
{
	if (ctx->state < 0 || ctx->state > 6)
		ctrlstate_transition(ctx, STATE_ERROR, now_us, "Inner state fatal");
}

void ctrlstate_init(control_ctx *ctx, qor_config *cfg, sensor_reply *sensor, sercmd_state *board_state,
		    sercmd_param *board_param, const control_ops *ops, void *ops_arg, int64_t now_us)
{
	*ctx = control_ctx{};
	ctx->config = cfg;
	ctx->ops = ops;
	ctx->ops_arg = ops_arg;
	ctx->sensor = sensor;
	ctx->board_state = board_state;
	ctx->board_param = board_param;
	ctx->state = STATE_INIT;
	ctx->busy_for = STATE_INIT;
	ctrlstate_set_msg(ctx, "need init");
	ctx->init_start_s = static_cast<int32_t>(now_us / 1000000);
	ctx->coll_pending = COLL_SETTLED;
}

bool ctrlstate_sensor_fresh(const control_ctx *ctx, int64_t now_us)
{
	return fresh(ctx->sensor->ts_us, now_us);
}

bool ctrlstate_board_fresh(const control_ctx *ctx, int64_t now_us)
{
	return fresh(ctx->board_state->ts_us, now_us);
}

void ctrlstate_update_online(control_ctx *ctx, int64_t now_us)
{
	const sensor_reply *s = ctx->sensor;
	ctx->sensor_online = ctrlstate_sensor_fresh(ctx, now_us) ? 1 : 0;
	ctx->enc_online = ctx->sensor_online && s->enc_active ? 1 : 0;
	ctx->ldr_online = ctx->sensor_online && s->ldr_active ? 1 : 0;
	ctx->cam_online = ctx->sensor_online && s->cam_active ? 1 : 0;
	ctx->control_online = ctrlstate_board_fresh(ctx, now_us) ? 1 : 0;
}

int ctrlstate_set_collection(control_ctx *ctx, int on, int64_t now_us, bool owe)
{
	sensor_request req{};
	req.opcode = SENSOR_OP_SET_COLL;
	req.coll = on ? 1 : 0;
	ctx->_last_coll_us = now_us;
	int rc = ctx->ops->request(ctx->ops_arg, ctx, &req);
	if (rc == 0)
		ctx->coll_pending = COLL_SETTLED;
	else if (owe)
		ctx->coll_pending = on ? 1 : 0;
	return rc;
}

bool ctrlstate_continuous(const control_ctx *ctx)
{
	const auto &cc = ctx->config->control;
	return ctx->board_state->sw[1] == 'T' && cc.scan_stop_angle - cc.scan_start_angle >= 360.0;
}

void ctrlstate_move_to_ready(control_ctx *ctx)
{
	if (ctrlstate_continuous(ctx))
		return;
	const auto &cc = ctx->config->control;
	move_to(ctx, cc.scan_start_angle, cc.zero_speed);
	printf("main_move_to_ready to %.3lf\n", cc.scan_start_angle);
}

void ctrlstate_step(control_ctx *ctx, int64_t now_us)
{
	settle_collection(ctx, now_us);

	// An entry into ERROR through the common checks is handled by the ERROR case
	// below in the same step.
	if (ctx->state != STATE_ERROR)
		common_checks(ctx, now_us);
	switch (ctx->state) {
	case STATE_ERROR:
		step_error(ctx, now_us);
		break;
	case STATE_INIT:
		step_init(ctx, now_us);
		break;
	case STATE_ALIGN:
		step_align(ctx, now_us);
		break;
	case STATE_BUSY:
		step_busy(ctx, now_us);
		break;
	case STATE_READY:
		step_ready(ctx, now_us);
		break;
	case STATE_SCAN:
		step_scan(ctx, now_us);
		break;
	default:
		// WATCH has no action of its own: a silent board does not end it.
		break;
	}
}
