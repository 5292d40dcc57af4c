// sercon: drives the control board by hand from one-letter commands on
// standard input, showing the board's answer to each.
#include "console.h"

#include "base/clock.h"
#include "config/qor_config.h"
#include "sercmd/sercmd.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

double age_sec(uint64_t ts_us)
{
	return static_cast<double>(qor_mono_us() - static_cast<int64_t>(ts_us)) * 1e-6;
}

// Result of the command's action; *handled is false for letters the console
// does not know.
int run_command(sercmd *link, const sercon_cmd &cmd, double *speed, const char *prog, sercmd_state *st,
		bool *handled)
{
	*handled = true;
	const float spd = static_cast<float>(*speed);
	switch (cmd.letter) {
	case 'L': return sercmd_ctrl_motion(link, MOTION_ROTATE, 1.0f, spd);
	case 'R': return sercmd_ctrl_motion(link, MOTION_ROTATE, -1.0f, spd);
	case 'S': return sercmd_ctrl_motion(link, MOTION_STOP, 0.0f, 0.0f);
	case 'A':
		// Checked as the typed double: one beyond float range has no float.
		if (!sercmd_target_fits(cmd.number))
			return SERCMD_EINVAL;
		return sercmd_ctrl_motion(link, MOTION_GOTO, static_cast<float>(cmd.number), spd);
	case 'Q': return sercmd_get_state(link, st);
	case 'P': return sercmd_ctrl_misc(link, MISC_OP_READPARAMS);
	case 'O': return sercmd_ctrl_misc(link, MISC_OP_INITOK);
	case 'N': return sercmd_ctrl_misc(link, MISC_OP_SETERROR);
	case 'C': return sercmd_ctrl_misc(link, MISC_OP_SOFTRESET);
	case 'Z': return sercmd_ctrl_misc(link, MISC_OP_SELFCHECK);
	case 'X': return sercmd_ctrl_misc(link, MISC_OP_SELFLEARN);
	case 'V': return sercon_set_speed(cmd.number, speed) == 0 ? 0 : SERCMD_EINVAL;
	case 'H': sercon_print_help(stdout, prog); return 0;
	default: *handled = false; return 0;
	}
}

// What the board made of the command, shown once its answer had time to arrive.
void show_answer(sercmd *link, char letter, const sercmd_state &st)
{
	if (letter == 'Q') {
		printf("State: st=%d turn=%d angle=%.2lf tempre=%.1lf sw=[%d %c %c] err=0x%02x elapsed=%.3lf\n", st.st,
		       st.turn, st.angle, static_cast<double>(st.tempre), st.sw[0], st.sw[1], st.sw[2], st.err,
		       age_sec(st.ts_us));
		return;
	}
	if (letter == 'H')
		return;
	usleep(20000);
	if (letter == 'P') {
		sercmd_param p;
		int rc = sercmd_get_param(link, &p);
		if (rc != 0) {
			fprintf(stderr, "sercmd_get_param error, %s\n", sercmd_strerror(rc));
			return;
		}
		printf("Param: gear=%d elec_gear=%d limit=[%.1f %.1f] learn=[%d %d] heater=[%.1f %.1f] "
		       "elapsed=%.3lf\n",
		       p.gear, p.elec_gear, static_cast<double>(p.limit[0]), static_cast<double>(p.limit[1]),
		       p.learn[0], p.learn[1], static_cast<double>(p.heater[0]), static_cast<double>(p.heater[1]),
		       age_sec(p.ts_us));
		return;
	}
	sercmd_ack ack;
	int rc = sercmd_get_ack(link, &ack);
	if (rc != 0) {
		fprintf(stderr, "sercmd_get_ack error, %s\n", sercmd_strerror(rc));
		return;
	}
	printf("sercmd_get_ack code=%d elapsed=%.3lf\n", ack.code, age_sec(ack.ts_us));
}

} // namespace

int main(int argc, char **argv)
{
	(void)argc;
	// Line by line, so that a script or a pipe reading the console sees each
	// answer as it happens.
	setvbuf(stdout, nullptr, _IOLBF, 0);

	qor_config cfg;
	char err[QOR_CONFIG_ERR_SIZE];
	if (qor_config_load(&cfg, err, sizeof err) != 0) {
		fprintf(stderr, "load config file failed, %s\n", err);
		return -1;
	}
	fputs(qor_config_dump_text(&cfg).c_str(), stdout);

	printf("Using sercmd serial=%s baudrate=%d\n", cfg.control.serial, cfg.control.baudrate);
	sercmd *link = nullptr;
	int rc = sercmd_create(&link, cfg.control.serial, cfg.control.baudrate);
	if (rc != 0) {
		fprintf(stderr, "sercmd_create '%s:%d' error, %s\n", cfg.control.serial, cfg.control.baudrate,
			sercmd_strerror(rc));
		return -1;
	}

	printf("Main loop enter\n");
	double speed = SERCON_SPEED_DEFAULT;
	char line[SERCON_LINE_MAX + 1];
	for (;;) {
		sleep(1);
		// End of input ends the console, so that a script can drive it.
		if (sercon_read_line(stdin, line, sizeof line) != 0)
			break;
		if (line[0] == '\0')
			continue;

		sercon_cmd cmd = sercon_parse(line);
		sercmd_state st{};
		bool handled = false;
		rc = run_command(link, cmd, &speed, argv[0], &st, &handled);
		if (!handled) {
			fprintf(stderr, "cmd '%c' not supported\n", cmd.letter);
			continue;
		}
		if (rc != 0) {
			fprintf(stderr, "cmd '%c' error, %s\n", cmd.letter, sercmd_strerror(rc));
			continue;
		}
		printf("cmd '%c' success\n", cmd.letter);
		show_answer(link, cmd.letter, st);
	}

	sercmd_destroy(link);
	return 0;
}
