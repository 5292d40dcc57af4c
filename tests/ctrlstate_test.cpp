// Device state machine: transitions, commands and their timing under a
// simulated clock, with recording fakes for the board and sensorhub.
#include "ctrl_fakes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using strings = std::vector<std::string>;

// The first tick, with parameters not yet read, sends misc 1002 and a 100 ms sleep and sets
// cooldown 2. Once the parameter record is fresh, INIT goes to ALIGN and then through BUSY to
// READY. The gotos are -10 at zero_speed 20, 0 at scan_speed 5, then the park at -180. No zero
// correction goes out, because the simulated encoder copies the board angle.
TEST(CtrlState, NormalDayFromPowerOnToReadyAndThroughAScan)
{
	ctrl_sim s;
	// A zero timestamp marks the parameter record as never received.
	s.param.ts_us = 0; // parameters not asked yet
	s.tick();
	EXPECT_EQ(s.links.log, strings({"misc 1002", "sleep 100000"}));
	EXPECT_EQ(s.ctx.cooldown, 2);
	s.param.ts_us = static_cast<uint64_t>(s.now);

	ASSERT_TRUE(s.run_until(STATE_ALIGN, 1000));
	EXPECT_EQ(s.msg(), "aligning angle");
	ASSERT_TRUE(s.run_until(STATE_BUSY, 3000));
	EXPECT_EQ(s.msg(), "busy to get ready");
	ASSERT_TRUE(s.run_until(STATE_READY, 3000));
	EXPECT_EQ(s.msg(), "ready for everything");
	EXPECT_EQ(s.links.only("goto"), strings({"goto -10.000 20.0", "goto 0.000 5.0", "goto -180.000 20.0"}));
	EXPECT_TRUE(s.links.only("zero").empty()) << "the encoder already agreed with the board";

	// A scan whose move has ended: collection off and park again.
	s.ctx.state = STATE_SCAN;
	// The scan lasts while the board reports MOVING, here for a full second.
	s.ctx.cooldown = 3;
	s.board.st = BOARD_MOVING;
	s.run_ms(1000);
	EXPECT_EQ(s.ctx.state, STATE_SCAN);
	s.board.st = BOARD_IDLE;
	s.links.log.clear();
	// The first tick after the board goes idle ends the scan: collection off at once, then BUSY
	// for READY with the park pending and cooldown 5.
	s.tick();
	EXPECT_EQ(s.ctx.state, STATE_BUSY);
	EXPECT_EQ(s.ctx.busy_for, STATE_READY);
	EXPECT_EQ(s.ctx.need_move, 1);
	EXPECT_EQ(s.ctx.cooldown, 5);
	EXPECT_EQ(s.msg(), "busy to get ready");
	EXPECT_EQ(s.links.log, strings({"coll 0"}));
	ASSERT_TRUE(s.run_until(STATE_READY, 2000));
	EXPECT_EQ(s.links.only("goto"), strings({"goto -180.000 20.0"}));
}

// With no board record, INIT waits without error: at 59 s it still shows "need init". ERROR comes
// only once 60 s have passed since init_start_s. When reports return, ERROR resumes INIT.
TEST(CtrlState, SilentBoardHasSixtySecondsOfGraceThenResumesWithoutIt)
{
	ctrl_sim s;
	s.board.ts_us = 0;
	s.board_alive = false;
	s.run_ms(59000);
	EXPECT_EQ(s.ctx.state, STATE_INIT);
	EXPECT_EQ(s.msg(), "need init");
	ASSERT_TRUE(s.run_until(STATE_ERROR, 2000));
	EXPECT_EQ(s.msg(), "control board offline");
	EXPECT_GE(s.now / 1000000 - s.ctx.init_start_s, 60);
	s.run_ms(5000);
	EXPECT_EQ(s.ctx.state, STATE_ERROR);

	s.board_alive = true;
	ASSERT_TRUE(s.run_until(STATE_INIT, 500));
	EXPECT_EQ(s.msg(), "resume init from error");
	// Board now fresh: INIT goes on at once, no new grace period.
	EXPECT_TRUE(s.run_until(STATE_ALIGN, 500));
}

// Each case sends its command on the first tick, then counts them over 100 ticks, one second. The
// counts are 5 for init ok while the board waits for it, 10 for stop in INIT and 5 for stop in
// ERROR. Each case builds a new sim, so no limit carries over.
TEST(CtrlState, RepeatedBoardCommandsAreRateLimitedPerContext)
{
	struct {
		const char *name;
		int state, board_st;
		const char *cmd;
		int per_second;
	} cases[] = {
		{"init ok while the board waits for it", STATE_INIT, BOARD_WAIT_INITOK, "misc 1007", 5},
		{"stop while moving in INIT", STATE_INIT, BOARD_MOVING, "stop", 10},
		{"stop while moving in ERROR", STATE_ERROR, BOARD_MOVING, "stop", 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ctrl_sim s;
		s.force(c.state);
		s.board.st = c.board_st;
		s.tick();
		ASSERT_EQ(s.links.only(c.cmd).size(), 1u) << "the first one goes out at once";
		s.run_ms(990);
		EXPECT_EQ(static_cast<int>(s.links.only(c.cmd).size()), c.per_second);
	}
}

// A busy board refusing the parameter read has its error name printed on stderr. The read goes out
// again after the cooldown, twice within 31 ticks, and the state stays INIT.
TEST(CtrlState, ReadParamsFailureIsReportedAndRetriedAfterCooldown)
{
	ctrl_sim s;
	s.param.ts_us = 0;
	s.links.misc_rc = SERCMD_EBUSY;
	CaptureStderr();
	s.tick();
	EXPECT_EQ(GetCapturedStderr(), "sercmd_ctl_misc MISC_OP_READPARAMS error, Device Busy\n");
	s.run_ms(300);
	EXPECT_EQ(s.links.only("misc 1002").size(), 2u);
	EXPECT_EQ(s.ctx.state, STATE_INIT);
}

// At align_step 4 the step compares the encoder copy with the board angle. A difference over the
// tolerance sends old zero plus difference: 10 - 0 + 2 = 12, and 0.0111 + 2 = 2.0111. Within
// tolerance with a non-zero zero, it finishes to BUSY for READY. A zero of 0 is never accepted:
// agreeing readings send 0.0001, a small difference is sent as the zero with cooldown 2, and 2 +
// -2 = 0 is sent as 0.0001.
TEST(CtrlState, FinalAlignmentCorrectsUntilTheEncoderAgrees)
{
	struct {
		const char *name;
		double enc, ctl, zero;
		const char *sent; // nullptr: finished
		int cooldown;
	} cases[] = {
		{"large difference", 10.0, 0.0, 2.0, "zero 12.0000", 5},
		{"difference just over the tolerance", 0.0111, 0.0, 2.0, "zero 2.0111", 5},
		{"within tolerance with a zero", 0.009, 0.0, 2.0, nullptr, 5},
		{"exactly equal with a zero", 0.0, 0.0, -3.5, nullptr, 5},
		{"no zero yet, readings agree", 0.0, 0.0, 0.0, "zero 0.0001", 2},
		{"no zero yet, small difference", 0.005, 0.0, 0.0, "zero 0.0050", 2},
		{"correction that would land on zero", 2.0, 0.0, -2.0, "zero 0.0001", 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ctrl_sim s;
		// Keeps the encoder copy at the case's value; otherwise each poll would copy the board
		// angle into it.
		s.enc_follows = false;
		s.force(STATE_ALIGN);
		s.ctx.align_step = 4;
		s.sensor.angle_degs = c.enc;
		s.sensor.zero_degs = c.zero;
		s.board.angle = c.ctl;
		CaptureStdout();
		s.tick();
		std::string out = GetCapturedStdout();
		EXPECT_NE(out.find("start final aligning\n"), std::string::npos);
		EXPECT_EQ(s.ctx.cooldown, c.cooldown);
		if (c.sent) {
			EXPECT_EQ(s.links.log, strings({c.sent}));
			EXPECT_EQ(s.ctx.state, STATE_ALIGN);
			EXPECT_NE(out.find("Control state='ALIGN' Need aligning"), std::string::npos) << out;
		} else {
			EXPECT_TRUE(s.links.log.empty());
			EXPECT_EQ(s.ctx.state, STATE_BUSY);
			EXPECT_EQ(s.ctx.busy_for, STATE_READY);
			EXPECT_EQ(s.ctx.need_move, 1);
			EXPECT_NE(out.find("Finish aligning due tiny diff"), std::string::npos) << out;
		}
	}
}

// While the readings disagree, the same correction is resent after every cooldown of 5 polls: 3
// sends in 120 ticks. Once the encoder and the zero show the correction took effect, ALIGN ends.
TEST(CtrlState, AlignmentRepeatsCorrectionsAfterEachCooldown)
{
	ctrl_sim s;
	s.enc_follows = false;
	s.force(STATE_ALIGN);
	s.ctx.align_step = 4;
	s.sensor.angle_degs = 10.0;
	s.sensor.zero_degs = 2.0;
	s.run_ms(1200); // two cooldowns of 5 ticks: the reply was "lost", so measure again
	EXPECT_EQ(s.links.only("zero"), strings({"zero 12.0000", "zero 12.0000", "zero 12.0000"}));
	s.sensor.angle_degs = 0.0;
	s.sensor.zero_degs = 12.0;
	EXPECT_TRUE(s.run_until(STATE_BUSY, 600));
	EXPECT_EQ(s.msg(), "busy to get ready");
}

// Model 'T' with the full span from -180 to 180 parks without a goto. Model 'A', or 'T' with a
// shorter span, sends one. All cases show "busy moving to ready", clear need_move and reach READY.
TEST(CtrlState, ContinuousRotationModelSkipsTheParkMove)
{
	struct {
		int letter;
		double start, stop;
		bool moves;
	} cases[] = {
		{'T', -180.0, 180.0, false},
		{'A', -180.0, 180.0, true},
		{'T', -180.0, 179.0, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(1, static_cast<char>(c.letter)) + " " + std::to_string(c.stop));
		ctrl_sim s;
		s.board.sw[1] = c.letter;
		s.cfg.control.scan_start_angle = c.start;
		s.cfg.control.scan_stop_angle = c.stop;
		s.force(STATE_BUSY);
		s.ctx.need_move = 1;
		s.tick();
		EXPECT_EQ(s.msg(), "busy moving to ready");
		EXPECT_EQ(s.ctx.need_move, 0);
		EXPECT_EQ(s.links.only("goto").size(), c.moves ? 1u : 0u);
		EXPECT_TRUE(s.run_until(STATE_READY, 1000));
	}
}

// Each cause is applied in every state from INIT to WATCH and must lead to ERROR within 110 ticks
// with its own message. A zero enc_last_s and an inactive encoder are separate causes that share
// one message.
TEST(CtrlState, EveryFailureLeadsToErrorFromEveryState)
{
	struct cause {
		const char *msg;
		void (*apply)(ctrl_sim &);
	} causes[] = {
		{"control board error", [](ctrl_sim &s) { s.board.st = BOARD_ERROR; }},
		{"encoder/lidar/camera offline", [](ctrl_sim &s) { s.sensor_alive = false; }},
		{"encoder offline", [](ctrl_sim &s) { s.sensor.enc_active = 0; }},
		{"encoder offline", [](ctrl_sim &s) { s.sensor.enc_last_s = 0; }},
		{"lidar offline", [](ctrl_sim &s) { s.sensor.ldr_active = 0; }},
		{"camera offline", [](ctrl_sim &s) { s.sensor.cam_active = 0; }},
	};
	for (int state = STATE_INIT; state <= STATE_WATCH; state++) {
		for (const auto &c : causes) {
			SCOPED_TRACE(std::string(ctrlstate_name(state)) + ": " + c.msg);
			ctrl_sim s;
			s.force(state);
			c.apply(s);
			s.run_ms(1100);
			EXPECT_EQ(s.ctx.state, STATE_ERROR);
			EXPECT_EQ(s.msg(), c.msg);
		}
	}
}

// A configuration file edited by hand may hold a motion setting that the
// board's 16-bit fields cannot carry. The machine must not run on it (the head
// would go elsewhere, or the refused move would leave it waiting for ever): it
// reports the setting and resumes once the value is fixed.
TEST(CtrlState, MotionSettingsTheBoardCannotCarryAreAConfigurationError)
{
	using control_t = decltype(qor_config::control);
	const struct {
		const char *key;
		// A member pointer lets one loop break and restore any of the control doubles.
		double control_t::*field;
		double value;
	} cases[] = {
		{"scan_speed", &control_t::scan_speed, -5.0},
		{"zero_speed", &control_t::zero_speed, -20.0},
		{"zero_speed", &control_t::zero_speed, 6553.6},
		{"scan_start_angle", &control_t::scan_start_angle, -400.0},
		{"scan_stop_angle", &control_t::scan_stop_angle, 327.68},
		{"watching_angle", &control_t::watching_angle, 1e300},
	};
	// Each case breaks one key and saves its good value first. The error names that key and is
	// printed on stderr once. No goto or rotate goes out in 3 s, and putting the value back lets
	// the machine reach READY within 5 s.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key);
		ctrl_sim s;
		const double good = s.cfg.control.*c.field;
		s.cfg.control.*c.field = c.value;
		CaptureStderr();
		s.run_ms(3000);
		const std::string err = GetCapturedStderr();
		EXPECT_EQ(s.ctx.state, STATE_ERROR);
		EXPECT_EQ(s.msg(), std::string("config error, control.") + c.key + " out of range");
		EXPECT_EQ(err, s.msg() + "\n") << "reported once, when it is found";
		EXPECT_TRUE(s.links.only("goto").empty());
		EXPECT_TRUE(s.links.only("rotate").empty());

		s.cfg.control.*c.field = good;
		EXPECT_TRUE(s.run_until(STATE_READY, 5000));
	}
}

// With MOVING held and no more board reports, every state from ALIGN up to WATCH goes to ERROR
// within 110 ticks, except WATCH, which carries on.
TEST(CtrlState, SilentBoardEndsEveryStateButWatch)
{
	for (int state = STATE_ALIGN; state <= STATE_WATCH; state++) {
		SCOPED_TRACE(ctrlstate_name(state));
		ctrl_sim s;
		s.force(state);
		s.board.st = BOARD_MOVING; // keeps SCAN scanning and BUSY waiting
		s.board_alive = false;
		s.run_ms(1100);
		if (state == STATE_WATCH) {
			EXPECT_EQ(s.ctx.state, STATE_WATCH);
		} else {
			EXPECT_EQ(s.ctx.state, STATE_ERROR);
			EXPECT_EQ(s.msg(), "control board offline");
		}
	}
}

// Losing the camera during a moving scan gives ERROR and a stop in the same tick, with no
// collection-off request. ERROR holds while the camera is missing, and also when the camera
// returns but the status copy is stale. Only a fresh, healthy status resumes INIT and the usual
// path to READY.
TEST(CtrlState, ErrorStopsAMovingHeadInTheSameStepAndRecovers)
{
	ctrl_sim s;
	s.force(STATE_SCAN);
	s.board.st = BOARD_MOVING;
	s.sensor.cam_active = 0;
	s.tick();
	EXPECT_EQ(s.ctx.state, STATE_ERROR);
	EXPECT_EQ(s.msg(), "camera offline");
	EXPECT_EQ(s.links.log, strings({"stop"}));
	EXPECT_TRUE(s.links.only("coll").empty()) << "entering ERROR sends no collection request";

	s.board.st = BOARD_IDLE;
	s.run_ms(1000);
	EXPECT_EQ(s.ctx.state, STATE_ERROR) << "camera still missing";
	s.sensor.cam_active = 1;
	s.sensor_alive = false;
	s.run_ms(1100);
	EXPECT_EQ(s.ctx.state, STATE_ERROR) << "a stale status is no proof of health";
	s.sensor_alive = true;
	ASSERT_TRUE(s.run_until(STATE_INIT, 500));
	EXPECT_EQ(s.msg(), "resume init from error");
	EXPECT_TRUE(s.run_until(STATE_READY, 5000));
}

// ERROR from the board's error code lasts as long as the code does. Once it clears, INIT resumes
// within 10 ticks.
TEST(CtrlState, BoardErrorCodeHoldsErrorUntilItChanges)
{
	ctrl_sim s;
	s.force(STATE_READY);
	s.board.st = BOARD_ERROR;
	s.run_ms(2000);
	EXPECT_EQ(s.ctx.state, STATE_ERROR);
	EXPECT_EQ(s.msg(), "control board error");
	s.board.st = BOARD_IDLE;
	EXPECT_TRUE(s.run_until(STATE_INIT, 100));
}

// Board code 3 leaves every state as it was and sends nothing. BUSY and READY set a message naming
// the code and print it after "Detect: ". SCAN sets the message without printing it, and INIT
// keeps "need init".
TEST(CtrlState, StrangeBoardCodesAreReportedWithoutChangingState)
{
	struct {
		int state;
		const char *msg;
		bool detect;
	} cases[] = {
		{STATE_BUSY, "busy state with strange control state 3", true},
		{STATE_READY, "ready state with strange control state 3", true},
		{STATE_SCAN, "scan state with strange control state 3", false},
		{STATE_INIT, "need init", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(ctrlstate_name(c.state));
		ctrl_sim s;
		s.force(c.state);
		s.board.st = 3;
		CaptureStderr();
		s.run_ms(300);
		std::string err = GetCapturedStderr();
		EXPECT_EQ(s.ctx.state, c.state);
		EXPECT_EQ(s.msg(), c.msg);
		EXPECT_EQ(err.find(std::string("Detect: ") + c.msg + "\n") != std::string::npos, c.detect) << err;
		EXPECT_TRUE(s.links.log.empty());
	}
}

// BUSY for SCAN is no allowed target. The first tick prints the complaint once and resets busy_for
// to READY. The second tick, with no move pending after force, reaches READY.
TEST(CtrlState, StrangeBusyForIsReplacedByReadyOnce)
{
	ctrl_sim s;
	s.force(STATE_BUSY, STATE_SCAN);
	CaptureStderr();
	s.tick();
	s.tick();
	EXPECT_EQ(GetCapturedStderr(), "Control state='BUSY' strange busy_for 'SCAN', try reset to busy_for 'READY'");
	EXPECT_EQ(s.ctx.busy_for, STATE_READY);
	EXPECT_EQ(s.ctx.state, STATE_READY);
}

// With a move pending and the board MOVING, BUSY sends stop rather than goto, once per cooldown:
// two in 25 ticks. Once the board is idle, it parks at -180 at zero_speed.
TEST(CtrlState, BusyStopsARunningMoveBeforeParking)
{
	ctrl_sim s;
	s.force(STATE_BUSY);
	s.ctx.need_move = 1;
	s.board.st = BOARD_MOVING;
	s.run_ms(250);
	EXPECT_EQ(s.msg(), "busy triggering ready");
	EXPECT_EQ(s.links.only("stop").size(), 2u) << "once per cooldown of 2 ticks";
	EXPECT_TRUE(s.links.only("goto").empty());
	s.board.st = BOARD_IDLE;
	EXPECT_TRUE(s.run_until(STATE_READY, 1000));
	EXPECT_EQ(s.links.only("goto"), strings({"goto -180.000 20.0"}));
}

// BUSY for WATCH enters WATCH even though collection-on fails. WATCH then retries, 5 or 6 times in
// 50 ticks, and stops after the first success. Leaving WATCH for READY with a try still owed sends
// no further collection request.
TEST(CtrlState, WatchIsReachedWithCollectionOnAndRetriedWhileWatching)
{
	ctrl_sim s;
	s.force(STATE_BUSY, STATE_WATCH);
	s.links.request_rc = 5;
	s.tick();
	EXPECT_EQ(s.ctx.state, STATE_WATCH);
	EXPECT_EQ(s.msg(), "watching");
	s.run_ms(500);
	size_t tries = s.links.only("coll 1").size();
	EXPECT_GE(tries, 5u);
	EXPECT_LE(tries, 6u);
	s.links.request_rc = 0;
	s.run_ms(500);
	EXPECT_EQ(s.links.only("coll 1").size(), tries + 1) << "settled by the first success";
	EXPECT_EQ(s.sensor.coll_ctl, 1);

	// Leaving WATCH drops an "on" still owed.
	s.links.request_rc = 5;
	s.force(STATE_BUSY, STATE_WATCH);
	s.tick();
	s.force(STATE_READY);
	s.links.log.clear();
	s.run_ms(500);
	EXPECT_TRUE(s.links.only("coll").empty());
}

// A scan that ends with collection-off failing still goes BUSY and parks to READY, while "coll 0"
// is repeated 10 or 11 times a second. The repeats end after one success, or when a later status
// copy shows collection already off.
TEST(CtrlState, FailedCollectionOffIsRepeatedUntilTheStatusShowsIt)
{
	// By a later successful switch.
	{
		ctrl_sim s;
		s.force(STATE_SCAN);
		s.sensor.coll_ctl = 1;
		s.links.request_rc = 5;
		s.tick();
		EXPECT_EQ(s.ctx.state, STATE_BUSY);
		s.run_ms(1000);
		size_t tries = s.links.only("coll 0").size();
		EXPECT_GE(tries, 10u);
		EXPECT_LE(tries, 11u);
		EXPECT_EQ(s.ctx.state, STATE_READY) << "the park goes on meanwhile";
		s.links.request_rc = 0;
		s.run_ms(1000);
		EXPECT_EQ(s.links.only("coll 0").size(), tries + 1);
	}
	// By a status reply taken after the failure that shows collection off
	// (the switch went through but its reply was lost).
	{
		ctrl_sim s;
		s.force(STATE_SCAN);
		s.sensor.coll_ctl = 1;
		s.links.request_rc = 5;
		s.tick();
		s.run_ms(300);
		// Stands in for a status reply that shows the switch took effect.
		s.sensor.coll_ctl = 0;
		s.run_ms(200);
		size_t tries = s.links.only("coll 0").size();
		s.run_ms(1000);
		EXPECT_EQ(s.links.only("coll 0").size(), tries);
	}
}

// A copy counts as fresh up to CTRL_FRESH_US after its timestamp, inclusive. At exactly that age
// every flag but the inactive camera is 1. One microsecond later the sensor, encoder, lidar and
// control flags are all 0.
TEST(CtrlState, OnlineFlagsFollowTheCopiesFreshness)
{
	ctrl_sim s;
	s.sensor.cam_active = 0;
	ctrlstate_update_online(&s.ctx, s.now + CTRL_FRESH_US);
	EXPECT_EQ(s.ctx.sensor_online, 1);
	EXPECT_EQ(s.ctx.enc_online, 1);
	EXPECT_EQ(s.ctx.ldr_online, 1);
	EXPECT_EQ(s.ctx.cam_online, 0);
	EXPECT_EQ(s.ctx.control_online, 1);
	ctrlstate_update_online(&s.ctx, s.now + CTRL_FRESH_US + 1);
	EXPECT_EQ(s.ctx.sensor_online + s.ctx.enc_online + s.ctx.ldr_online + s.ctx.control_online, 0);

	// A record never received is never fresh, however early the clock.
	s.board.ts_us = 0;
	// A zero timestamp counts as never received, not as a moment long past.
	ctrlstate_update_online(&s.ctx, 500000);
	EXPECT_EQ(s.ctx.control_online, 0);
}

// Records the published transitions and checks, after every step, that the
// state seen in the context is the one the last event announced.
struct event_log {
	// One entry per event as "OLD>NEW message", with "?" for an old state that has no name.
	std::vector<std::string> seen;
	// Starts at INIT, the state a new ctrl_sim context is in.
	int last_new = STATE_INIT;

	static void on(void *arg, const ctrlstate_event *ev)
	{
		auto *l = static_cast<event_log *>(arg);
		// ctrlstate_name gives null for an unnamed state, such as 9 below.
		const char *from = ctrlstate_name(ev->old_state);
		l->seen.push_back(std::string(from ? from : "?") + ">" + ctrlstate_name(ev->new_state) + " " +
				  ev->msg);
		l->last_new = ev->new_state;
	}
};

// Both listeners must get the same full sequence. Every tick and every command is checked, so a
// state change without its event fails where it happens. The run covers start-up, a scan stopped
// by command, watch, an error and its recovery, a scan that ends by itself, a re-park from
// ctrlstate_start_angle_changed, and an invalid state caught by ctrlstate_check_valid.
TEST(CtrlStateEvents, EveryStateChangeIsPublishedToEveryListener)
{
	ctrl_sim s;
	event_log a, b;
	ASSERT_EQ(ctrlstate_listen(&s.ctx, event_log::on, &a), 0);
	ASSERT_EQ(ctrlstate_listen(&s.ctx, event_log::on, &b), 0);
	auto run_until = [&](int state, int ms) {
		for (int i = 0; i < ms / 10 && s.ctx.state != state; i++) {
			s.tick();
			EXPECT_EQ(s.ctx.state, a.last_new) << "a state change without its event";
		}
		return s.ctx.state == state;
	};
	auto command = [&](int cmd) {
		EXPECT_EQ(ctrlstate_command(&s.ctx, cmd, s.now, nullptr), 0);
		EXPECT_EQ(s.ctx.state, a.last_new);
	};

	ASSERT_TRUE(run_until(STATE_READY, 5000));
	command(CTRL_CMD_SCAN_START);
	command(CTRL_CMD_SCAN_STOP);
	ASSERT_TRUE(run_until(STATE_READY, 2000));
	command(CTRL_CMD_SCAN_WATCH);
	ASSERT_TRUE(run_until(STATE_WATCH, 2000));
	s.sensor.cam_active = 0;
	ASSERT_TRUE(run_until(STATE_ERROR, 100));
	s.sensor.cam_active = 1;
	ASSERT_TRUE(run_until(STATE_INIT, 500));
	ASSERT_TRUE(run_until(STATE_READY, 5000));
	// A scan that ends by itself, then a re-park for a new start angle.
	command(CTRL_CMD_SCAN_START);
	s.board.st = BOARD_MOVING;
	s.run_ms(500);
	s.board.st = BOARD_IDLE;
	ASSERT_TRUE(run_until(STATE_READY, 2000));
	ctrlstate_start_angle_changed(&s.ctx, s.now);
	// State 9 has no name, so the last event shows "?" as its old state.
	s.ctx.state = 9;
	ctrlstate_check_valid(&s.ctx, s.now);

	EXPECT_EQ(a.seen, strings({
				  "INIT>ALIGN aligning angle",
				  "ALIGN>BUSY busy to get ready",
				  "BUSY>READY ready for everything",
				  "READY>SCAN scanning",
				  "SCAN>BUSY busy for ready",
				  "BUSY>READY ready for everything",
				  "READY>BUSY ready to watch",
				  "BUSY>WATCH watching",
				  "WATCH>ERROR camera offline",
				  "ERROR>INIT resume init from error",
				  "INIT>ALIGN aligning angle",
				  "ALIGN>BUSY busy to get ready",
				  "BUSY>READY ready for everything",
				  "READY>SCAN scanning",
				  "SCAN>BUSY busy to get ready",
				  "BUSY>READY ready for everything",
				  "READY>BUSY busy to get ready",
				  "?>ERROR Inner state fatal",
			  }));
	EXPECT_EQ(b.seen, a.seen);
}

// The table holds CTRLSTATE_MAX_LISTENERS entries; one more gets -ENOSPC, and unlisten frees a
// slot. A failed start returns CTRL_CMD_SENSOR_FAILED with the link's error text in why. A stop in
// READY returns 0 and does nothing. In BUSY every command gets CTRL_CMD_NOT_NOW. None of these
// publishes an event or moves the head.
TEST(CtrlStateEvents, ListenersAreBoundedAndRefusedCommandsPublishNothing)
{
	ctrl_sim s;
	event_log l;
	for (int i = 0; i < CTRLSTATE_MAX_LISTENERS; i++)
		ASSERT_EQ(ctrlstate_listen(&s.ctx, event_log::on, &l), 0);
	EXPECT_EQ(ctrlstate_listen(&s.ctx, event_log::on, &l), -ENOSPC);
	// A listener that goes away is removed, and its place can be taken again.
	event_log gone;
	ctrlstate_unlisten(&s.ctx, event_log::on, &l);
	EXPECT_EQ(ctrlstate_listen(&s.ctx, event_log::on, &gone), 0);
	ctrlstate_unlisten(&s.ctx, event_log::on, &gone);

	s.force(STATE_READY);
	s.links.request_rc = 5;
	const char *why = nullptr;
	EXPECT_EQ(ctrlstate_command(&s.ctx, CTRL_CMD_SCAN_START, s.now, &why), CTRL_CMD_SENSOR_FAILED);
	EXPECT_STREQ(why, "Timed out");
	EXPECT_EQ(ctrlstate_command(&s.ctx, CTRL_CMD_SCAN_STOP, s.now, nullptr), 0) << "nothing to stop";
	s.force(STATE_BUSY);
	for (int cmd : {CTRL_CMD_SCAN_START, CTRL_CMD_SCAN_STOP, CTRL_CMD_ALIGN_ZERO, CTRL_CMD_SCAN_WATCH})
		EXPECT_EQ(ctrlstate_command(&s.ctx, cmd, s.now, nullptr), CTRL_CMD_NOT_NOW);
	EXPECT_TRUE(l.seen.empty());
	EXPECT_EQ(s.links.only("goto").size() + s.links.only("stop").size(), 0u);
}

// Only states with a name get text; numbers such as 7 and -1 give null.
TEST(CtrlState, StateNames)
{
	EXPECT_STREQ(ctrlstate_name(STATE_ERROR), "ERROR");
	EXPECT_STREQ(ctrlstate_name(STATE_WATCH), "WATCH");
	EXPECT_EQ(ctrlstate_name(7), nullptr);
	EXPECT_EQ(ctrlstate_name(-1), nullptr);
	EXPECT_STREQ(M_STATE_BUNDLES[STATE_BUSY].desc, "busy moving");
}

} // namespace
