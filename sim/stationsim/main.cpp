// stationsim: one process that simulates a whole scanning station (head,
// control board, encoder, lidar, camera) for the daemons and tools on this
// machine. Everything it serves is on 127.0.0.1 or in its run directory.
#include "base/clock.h"
#include "boardtty.h"
#include "devsim_preload.h"
#include "camsrv.h"
#include "ctlsrv.h"
#include "encsrv.h"
#include "lidarsrv.h"
#include "rundir.h"
#include "simfault.h"
#include "simopt.h"
#include "station.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

// The station reads the serial device name from a 32-character field.
constexpr size_t SERIAL_NAME_MAX = 32;

struct sim {
	simopt opt;
	bool dir_created = false;
	station st;
	boardtty tty;
	ctlsrv ctl;
	lidarsrv *lidar = nullptr;
	encsrv *enc = nullptr;
	camsrv *cam = nullptr;
	int lidar_port = 0;
};

std::string in_dir(const sim &s, const char *name)
{
	return s.opt.dir + "/" + name;
}

void shutdown(sim *s)
{
	s->st.stop = true;
	lidarsrv_stop(s->lidar);
	encsrv_stop(s->enc);
	camsrv_stop(s->cam);
	s->lidar = nullptr;
	s->enc = nullptr;
	s->cam = nullptr;
	ctlsrv_close(&s->ctl);
	boardtty_close(&s->tty);
	// The sockets are dead once we are gone; the configuration and the
	// environment stay for whoever wants to read what was served.
	(void)::unlink(in_dir(*s, "encoder.sock").c_str());
	(void)::unlink(in_dir(*s, "camera.sock").c_str());
}

int start(sim *s, std::string *err)
{
	station &st = s->st;
	const simopt &o = s->opt;
	int64_t now = qor_mono_us();
	st.start_us = now;
	scene_default(&st.sc);
	st.mount = o.mount;
	st.enc_offset = o.enc_offset;
	headkin_init(&st.head, now, o.head_angle);
	board_init(&st.brd);
	(void)board_set_model(&st.brd, o.model);
	st.faults = o.faults;
	if (o.faults & FAULT_BOARD_ERROR)
		board_set_error(&st.brd, &st.head, true, now);

	if (boardtty_open(&s->tty, in_dir(*s, "board.tty"), err) < 0)
		return -1;
	if (ctlsrv_open(&s->ctl, in_dir(*s, "control.sock"), err) < 0)
		return -1;
	if (lidarsrv_start(&st, o.lidar_port, o.scan_rate, &s->lidar, &s->lidar_port, err) < 0)
		return -1;
	if (encsrv_start(&st, in_dir(*s, "encoder.sock"), o.report_ms, &s->enc, err) < 0)
		return -1;
	if (camsrv_start(&st, in_dir(*s, "camera.sock"), o.cam_w, o.cam_h, o.cam_fps, o.cam_mount, &s->cam, err) < 0)
		return -1;

	std::string serial = s->tty.link;
	if (serial.size() > SERIAL_NAME_MAX) {
		// The link's path would be cut short in the configuration; the pty's
		// own name is as stable while this process runs.
		std::fprintf(stderr, "stationsim: %s is longer than %zu characters, control.serial names %s\n",
			     serial.c_str(), SERIAL_NAME_MAX, s->tty.pts.c_str());
		serial = s->tty.pts;
	}
	std::string config = in_dir(*s, "config.json");
	if (rundir_write_file(config, rundir_config_json(o, s->lidar_port, serial), err) < 0)
		return -1;
	std::vector<std::pair<std::string, std::string>> env = {
		// A sanitizer build of the programs needs its runtime ahead of the shim.
		{"LD_PRELOAD", devsim_preload_value(o.devsim_lib.empty() ? rundir_default_devsim_lib() : o.devsim_lib)},
		{"DEVSIM_ENCODER", in_dir(*s, "encoder.sock")},
		{"DEVSIM_CAMERA", in_dir(*s, "camera.sock")},
		{"QOR_CONFIG_FILE", config},
	};
	if (rundir_write_file(in_dir(*s, "env.sh"), rundir_env_sh(env), err) < 0)
		return -1;
	std::printf("stationsim run directory %s, lidar 127.0.0.1:%d, board %s -> %s\n", o.dir.c_str(),
		    s->lidar_port, s->tty.link.c_str(), s->tty.pts.c_str());
	for (const auto &[k, v] : env)
		std::printf("%s=%s\n", k.c_str(), v.c_str());
	std::printf("stationsim ready\n");
	std::fflush(stdout);
	return 0;
}

int run(sim *s, int sigfd)
{
	std::vector<pollfd> pfds;
	for (;;) {
		int64_t now = qor_mono_us();
		pfds.clear();
		pfds.push_back(pollfd{sigfd, POLLIN, 0});
		pfds.push_back(pollfd{boardtty_poll_fd(&s->tty, now), POLLIN, 0});
		ctlsrv_pollfds(&s->ctl, &pfds);
		int n = ::poll(pfds.data(), pfds.size(), 20);
		if (n < 0 && errno != EINTR) {
			std::perror("stationsim: poll");
			return 1;
		}
		if (n <= 0)
			continue;
		if (pfds[0].revents & POLLIN) {
			signalfd_siginfo si;
			if (::read(sigfd, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si))) {
				std::printf("stationsim: signal %u, stopping\n", si.ssi_signo);
				std::fflush(stdout);
				return 0;
			}
		}
		if (pfds[1].revents)
			boardtty_service(&s->tty, &s->st, pfds[1].revents, qor_mono_us());
		ctlsrv_service(&s->ctl, &s->st, &pfds[2], pfds.size() - 2);
	}
}

} // namespace

int main(int argc, char **argv)
{
	sim s;
	std::string err;
	if (simopt_parse(argc, argv, &s.opt, &err) < 0) {
		std::fprintf(stderr, "stationsim: %s\n%s", err.c_str(), SIMOPT_USAGE);
		return 2;
	}
	if (s.opt.help) {
		std::fputs(SIMOPT_USAGE, stdout);
		return 0;
	}
	// Signals arrive through a descriptor on the main thread; the feed threads
	// inherit the blocked mask and never see them.
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	std::signal(SIGPIPE, SIG_IGN);
	int sigfd = ::signalfd(-1, &set, SFD_CLOEXEC);
	if (sigfd < 0) {
		std::perror("stationsim: signalfd");
		return 1;
	}
	if (rundir_prepare(&s.opt, &s.dir_created, &err) < 0) {
		std::fprintf(stderr, "stationsim: %s\n", err.c_str());
		return 1;
	}
	int rc = 1;
	if (start(&s, &err) < 0)
		std::fprintf(stderr, "stationsim: %s\n", err.c_str());
	else
		rc = run(&s, sigfd);
	shutdown(&s);
	(void)::close(sigfd);
	return rc;
}
