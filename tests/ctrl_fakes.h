// Recording fakes of ctrlweb's links and a simulated clock, shared by the
// state machine and API unit tests.
#pragma once

#include "ctrlstate.h"

#include <cstdio>
#include <string>
#include <vector>

// Stands in for the serial link and the sensor socket: records every command
// as one text, moves the simulated head at once on a goto, and answers sensor
// requests as a sensorhub would (or fails them on demand).
struct fake_links {
	std::vector<std::string> log;
	int request_rc = 0;	 // result of every sensor request
	int misc_rc = 0;	 // result of every misc command
	int64_t *clock = nullptr; // simulated now, stamped on replies
	bool head_follows = true; // a goto sets the board angle at once

	static fake_links *of(void *arg) { return static_cast<fake_links *>(arg); }

	static int misc(void *arg, int op)
	{
		fake_links *f = of(arg);
		f->log.push_back("misc " + std::to_string(op));
		return f->misc_rc;
	}
	static int motion(void *arg, int mode, float value, float speed)
	{
		fake_links *f = of(arg);
		char buf[80];
		if (mode == MOTION_STOP)
			snprintf(buf, sizeof(buf), "stop");
		else if (mode == MOTION_GOTO)
			snprintf(buf, sizeof(buf), "goto %.3f %.1f", value, speed);
		else
			snprintf(buf, sizeof(buf), "rotate %.0f %.1f", value, speed);
		f->log.push_back(buf);
		return 0;
	}
	static int request(void *arg, control_ctx *ctx, const sensor_request *req)
	{
		fake_links *f = of(arg);
		char buf[80];
		if (req->opcode == SENSOR_OP_SET_COLL)
			snprintf(buf, sizeof(buf), "coll %d", req->coll);
		else if (req->opcode == SENSOR_OP_SET_ZERO)
			snprintf(buf, sizeof(buf), "zero %.4f", req->zero_degs);
		else
			snprintf(buf, sizeof(buf), "status");
		f->log.push_back(buf);
		if (f->request_rc != 0)
			return f->request_rc;
		if (req->opcode == SENSOR_OP_SET_COLL)
			ctx->sensor->coll_ctl = req->coll;
		if (f->clock)
			ctx->sensor->ts_us = *f->clock;
		return 0;
	}
	static void sleep_us(void *arg, int64_t us)
	{
		of(arg)->log.push_back("sleep " + std::to_string(us));
	}
	static const char *strerror(void *, int err) { return err == 5 ? "Timed out" : "Some error"; }

	// The entries of the log that begin with `prefix`.
	std::vector<std::string> only(const std::string &prefix) const
	{
		std::vector<std::string> out;
		for (const auto &e : log)
			if (e.compare(0, prefix.size(), prefix) == 0)
				out.push_back(e);
		return out;
	}
};

inline const control_ops k_fake_ops = {fake_links::misc, fake_links::motion, fake_links::request,
				       fake_links::sleep_us, fake_links::strerror};

// A control context over healthy simulated inputs at a simulated time: every
// sensor active with data, the board idle with its parameters, the
// configuration's defaults.
struct ctrl_sim {
	qor_config cfg{};
	sensor_reply sensor{};
	sercmd_state board{};
	sercmd_param param{};
	fake_links links;
	control_ctx ctx{};
	int64_t now = 1000 * 1000000LL; // well past boot, as on a real board
	int64_t last_poll = 0;
	bool sensor_alive = true; // the simulated status poll gets answers
	bool board_alive = true;  // the simulated board sends State reports
	bool enc_follows = true;  // the encoder reads the board's angle

	// The context points into this record: it stays where it was built.
	ctrl_sim(const ctrl_sim &) = delete;
	ctrl_sim &operator=(const ctrl_sim &) = delete;

	ctrl_sim()
	{
		cfg.control.scan_speed = 5.0;
		cfg.control.zero_speed = 20.0;
		cfg.control.scan_start_angle = -180.0;
		cfg.control.scan_stop_angle = 180.0;
		cfg.control.watching_angle = 0.0;
		// A saved record must load again: the keys that have ranges hold
		// their defaults.
		cfg.camera.hfov = 70.0;
		cfg.store.size_mb = 2048;
		sensor.ts_us = now;
		sensor.enc_active = 1;
		sensor.enc_last_s = 1000;
		sensor.ldr_active = 1;
		sensor.cam_active = 1;
		sensor.zero_degs = 1.0;
		board.ts_us = static_cast<uint64_t>(now);
		board.sw[0] = 12;
		board.sw[1] = 'A';
		board.sw[2] = 'X';
		param.ts_us = static_cast<uint64_t>(now);
		links.clock = &now;
		last_poll = now;
		ctrlstate_init(&ctx, &cfg, &sensor, &board, &param, &k_fake_ops, &links, now);
	}

	// Puts the machine into `state` with nothing pending.
	void force(int state, int busy_for = STATE_READY)
	{
		ctx.state = state;
		ctx.busy_for = busy_for;
		ctx.cooldown = 0;
		ctx.need_move = 0;
	}

	// One 10 ms iteration of the main loop: step, then the 100 ms poll that
	// refreshes the live copies and counts the cooldown down.
	void tick()
	{
		now += 10000;
		ctrlstate_update_online(&ctx, now);
		ctrlstate_step(&ctx, now);
		if (now - last_poll > 99999) {
			if (sensor_alive)
				sensor.ts_us = now;
			if (sensor_alive && enc_follows)
				sensor.angle_degs = board.angle;
			if (board_alive)
				board.ts_us = static_cast<uint64_t>(now);
			last_poll = now;
			ctrlstate_tick(&ctx);
		}
		// The simulated head reaches a goto target at once.
		for (size_t i = seen; i < links.log.size(); i++) {
			float target, speed;
			if (links.head_follows && sscanf(links.log[i].c_str(), "goto %f %f", &target, &speed) == 2)
				board.angle = target;
		}
		seen = links.log.size();
	}

	void run_ms(int ms)
	{
		for (int i = 0; i < ms / 10; i++)
			tick();
	}

	// Runs until the state is `state`, at most ms; true when reached.
	bool run_until(int state, int ms)
	{
		for (int i = 0; i < ms / 10; i++) {
			if (ctx.state == state)
				return true;
			tick();
		}
		return ctx.state == state;
	}

	std::string msg() const { return ctx.msg; }

private:
	size_t seen = 0;
};
