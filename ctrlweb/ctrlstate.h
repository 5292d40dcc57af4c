// The device state machine of ctrlweb: the control context and one step of it.
//
// The step is pure logic over the context's copies of the sensor status and of
// the board's reports and the time it is given; every command it issues goes
// through the context's ops table, so the program plugs in the serial link and
// the sensor socket and the tests plug in recording fakes.
#pragma once

#include "config/qor_config.h"
#include "msgq/sensor_msg.h"
#include "sercmd/sercmd_frame.h"

#include <cstddef>
#include <cstdint>

enum control_state {
	STATE_ERROR = 0,
	STATE_INIT = 1,
	STATE_ALIGN = 2,
	STATE_BUSY = 3,
	STATE_READY = 4,
	STATE_SCAN = 5,
	STATE_WATCH = 6,
};

struct state_bundle {
	int state;
	const char *name;
	const char *desc;
};

// Indexed by the state number; a number outside 0..6 has no row.
extern const state_bundle M_STATE_BUNDLES[7];

// The state's name, or nullptr for a number outside the table.
const char *ctrlstate_name(int state);

// Board state codes of the State report that the machine acts on.
constexpr int BOARD_IDLE = 0;
constexpr int BOARD_WAIT_INITOK = 1;
constexpr int BOARD_MOVING = 2;
constexpr int BOARD_ERROR = 255;

// A record is fresh while it is at most this old.
constexpr int64_t CTRL_FRESH_US = 999999;

struct control_ctx;

// One change of the device state, as published to the listeners: the state
// left and the state entered (equal when a phase restarts, e.g. a BUSY phase
// re-parking for a new start angle; old_state may be a number outside the
// table when an invalid state was replaced), the status text set with it and
// the loop's monotonic time.
struct ctrlstate_event {
	int64_t now_us;
	int old_state;
	int new_state;
	char msg[64];
};

// Called on the main thread, inside the transition, for every event. It must
// return at once: a consumer on another thread queues the event
// (ctrlevq.h) and never blocks or calls back into the context.
typedef void (*ctrlstate_listener_fn)(void *arg, const ctrlstate_event *ev);

constexpr int CTRLSTATE_MAX_LISTENERS = 4;

// The side effects of the machine and of the API. Each returns 0 or an error
// code of its module; `arg` is control_ctx::ops_arg.
struct control_ops {
	// sercmd_ctrl_misc and sercmd_ctrl_motion on the board's link.
	int (*misc)(void *arg, int op);
	int (*motion)(void *arg, int mode, float value, float speed);
	// One exchange with sensorhub; on success the reply has been stored in
	// *ctx->sensor, on failure the copy is left as it was. Returns 0 or the
	// socket's error code (a reply of a wrong size is one).
	int (*request)(void *arg, control_ctx *ctx, const sensor_request *req);
	// Pauses the calling loop (the board needs time between some commands).
	void (*sleep_us)(void *arg, int64_t us);
	// Text of an error of `request`, for messages.
	const char *(*request_strerror)(void *arg, int err);
};

// Collection switch still to be brought about by the step (coll_pending).
constexpr int COLL_SETTLED = -1;

struct control_ctx {
	qor_config *config;
	const control_ops *ops;
	void *ops_arg;
	sensor_reply *sensor;	   // last good status reply of sensorhub
	sercmd_state *board_state; // last State report of the board
	sercmd_param *board_param; // last Param report of the board
	int sensor_online;
	int enc_online;
	int ldr_online;
	int cam_online;
	int control_online;
	int state;
	int busy_for;
	char msg[64];
	int32_t init_start_s;
	int cooldown; // 100 ms ticks without new action
	int need_move;
	int align_step;
	// Rate limits of the repeated board commands, kept here rather than in
	// statics so that every context (and every test) starts afresh.
	int64_t _last_stop_us;
	int64_t _last_init_us;
	// A collection switch whose exchange failed: 0 (off) or 1 (on, only while
	// watching), repeated by the step until the sensor status shows it;
	// COLL_SETTLED when nothing is owed.
	int coll_pending;
	int64_t _last_coll_us;
	// Who hears of each transition, in the order they were added.
	struct {
		ctrlstate_listener_fn fn;
		void *arg;
	} listeners[CTRLSTATE_MAX_LISTENERS];
	int n_listeners;
};

// Fills the context with the initial values (INIT, "need init") around the
// given records and ops; init_start_s comes from now_us.
void ctrlstate_init(control_ctx *ctx, qor_config *cfg, sensor_reply *sensor, sercmd_state *board_state,
		    sercmd_param *board_param, const control_ops *ops, void *ops_arg, int64_t now_us);

// Adds a listener of the transitions; returns 0, or -ENOSPC when
// CTRLSTATE_MAX_LISTENERS are already listening. Add them before the loop runs.
int ctrlstate_listen(control_ctx *ctx, ctrlstate_listener_fn fn, void *arg);
// Removes that listener again (the same fn and arg); nothing when absent.
void ctrlstate_unlisten(control_ctx *ctx, ctrlstate_listener_fn fn, void *arg);

// The one place where the state changes: sets state and msg (printf-style)
// and publishes the event to every listener. Every other field a transition
// needs is set by the caller before it calls this.
void ctrlstate_transition(control_ctx *ctx, int new_state, int64_t now_us, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));

// Starts a BUSY phase that ends in `target` (READY or WATCH) with the given
// cooldown and status text; a phase for READY still has to send its park move.
void ctrlstate_enter_busy(control_ctx *ctx, int target, int cooldown, int64_t now_us, const char *msg);

// The loop's 100 ms tick: counts the cooldown down.
void ctrlstate_tick(control_ctx *ctx);

// Operator commands of the API.
enum ctrlstate_cmd {
	CTRL_CMD_SCAN_START,
	CTRL_CMD_SCAN_STOP,
	CTRL_CMD_ALIGN_ZERO,
	CTRL_CMD_SCAN_WATCH,
};

// Results of ctrlstate_command besides 0 (done, or nothing to do: SCAN_STOP
// while READY).
constexpr int CTRL_CMD_NOT_NOW = -1;	// the state does not allow the command; nothing changed
constexpr int CTRL_CMD_SENSOR_FAILED = -2; // the sensor refused collection; nothing moved

// Runs an operator command at now_us. On CTRL_CMD_SENSOR_FAILED *why (when
// given) is the exchange's error text. The caller maps the result to its
// reply; the effects and the log lines are the command's own.
int ctrlstate_command(control_ctx *ctx, int cmd, int64_t now_us, const char **why);

// A new scan start angle was saved: a parked head (READY) or one on its way
// (BUSY) parks again there; other states park with the new angle when they end.
void ctrlstate_start_angle_changed(control_ctx *ctx, int64_t now_us);

// A state number outside the table (memory gone wrong) becomes ERROR with
// "Inner state fatal"; the API checks this before it reports the state.
void ctrlstate_check_valid(control_ctx *ctx, int64_t now_us);

// Freshness of the two live copies at now_us.
bool ctrlstate_sensor_fresh(const control_ctx *ctx, int64_t now_us);
bool ctrlstate_board_fresh(const control_ctx *ctx, int64_t now_us);

// Recomputes the online flags from the copies (done by the loop before each step).
void ctrlstate_update_online(control_ctx *ctx, int64_t now_us);

// One step of the machine at now_us.
void ctrlstate_step(control_ctx *ctx, int64_t now_us);

// Sets msg (truncated to its 63 characters).
void ctrlstate_set_msg(control_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Sends a collection switch. When it fails and `owe` is set, the step repeats
// it (an "on" only while the state is WATCH) until the sensor status shows
// it; a success settles whatever was owed. Returns the exchange's result.
int ctrlstate_set_collection(control_ctx *ctx, int on, int64_t now_us, bool owe);

// Whether the head runs a scan as continuous rotation: model letter "T" and a
// scan range of a full turn or more.
bool ctrlstate_continuous(const control_ctx *ctx);

// Sends the park move of a BUSY phase ("main_move_to_ready"), unless the scan
// is a continuous rotation.
void ctrlstate_move_to_ready(control_ctx *ctx);
