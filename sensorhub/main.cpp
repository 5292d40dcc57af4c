// sensorhub: the sensor daemon. Reads the encoder, the lidar and the camera, gives lidar
// segments and camera frames their head angle, computes points, serves the four
// streams and answers the control service's requests.
#include "base/clock.h"
#include "base/sigline.h"
#include "base/version.h"
#include "base/wake.h"
#include "calc.h"
#include "camcap.h"
#include "collect.h"
#include "config/qor_config.h"
#include "ctlsvr.h"
#include "encoder.h"
#include "hubstate.h"
#include "lidarlink.h"
#include "output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <nng/nng.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int64_t ACTIVITY_CHECK_US = 999999;

// Raised by the signal handler, so that the main loop's sleep ends with the signal on
// whichever thread it lands.
wake_sig m_main_wake;

enum {
	THRD_COLL_MAIN,
	THRD_COLL_AUX,
	THRD_CALC,
	THRD_OUTP_MAIN,
	THRD_OUTP_AUX,
	THRD_COUNT,
};

// Start and join order.
hub_thread m_thrd[THRD_COUNT] = {
	{"Coll main", thread_entry_collect_main, &m_args, {}, 0},
	{"Coll aux", thread_entry_collect_aux, &m_args, {}, 0},
	{"Calc", thread_entry_calculate, nullptr, {}, 0},
	{"Output main", thread_entry_output_main, nullptr, {}, 0},
	{"Output aux", thread_entry_output_aux, nullptr, {}, 0},
};

// Async-signal-safe: an atomic store and one write(2) of a line formatted by hand.
void signal_handler(int sig)
{
	main_running.store(sig, std::memory_order_relaxed);
	sigline_write("signal ", sig, " received\n");
	wake_raise(&m_main_wake);
}

void install_handler(int sig)
{
	struct sigaction sa{};
	sa.sa_handler = signal_handler;
	sigemptyset(&sa.sa_mask);
	(void)sigaction(sig, &sa, nullptr);
}

// Releases the devices of the collection once its threads are gone.
void coll_release(void)
{
	if (m_args.cam)
		camcap_close(m_args.cam);
	lidarlink_destroy(m_args.link);
	m_args.enc_fd.reset();
	m_args.link = nullptr;
	m_args.cam = nullptr;
}

void outp_release(void)
{
	for (stream_server &s : m_svrs)
		tcpsvr_close(&s);
	compbuf_destory(m_comp_coord);
	compbuf_destory(m_comp_ldr);
	m_comp_coord = nullptr;
	m_comp_ldr = nullptr;
}

// A failed start: every thread is told to stop before any is joined.
void start_failed(const char *what, bool coll, bool outp)
{
	hub_threads_abort(m_thrd, THRD_COUNT);
	if (outp)
		outp_release();
	if (coll)
		coll_release();
	hub_queues_free();
	std::fprintf(stderr, "%s\n", what);
}

int start_threads(int first, int last, const char *prefix)
{
	for (int i = first; i <= last; i++) {
		int rc = hub_thread_start(&m_thrd[i]);
		if (rc != 0) {
			std::fprintf(stderr, "%spthread_create error, %s\n", prefix, std::strerror(rc));
			return -1;
		}
	}
	return 0;
}

int init_coll(void)
{
	int rc = encoder_open(m_coll_cfg.enc_path, O_NONBLOCK);
	if (rc < 0) {
		errno = -rc;
		std::perror("open encoder device");
		std::fprintf(stderr, "init coll module failed\n");
		return -1;
	}
	unique_fd fd(rc);
	std::printf("using lidar link=%s:%d\n", m_coll_cfg.lidar_ip, m_coll_cfg.lidar_port);
	lidarlink *link = lidarlink_create(m_coll_cfg.lidar_ip, m_coll_cfg.lidar_port);
	if (!link) {
		std::fprintf(stderr, "init coll module failed\n");
		return -1;
	}
	int err = 0;
	camcap *cam = camcap_open(m_coll_cfg.cam_device, m_coll_cfg.cam_width, m_coll_cfg.cam_height, &err,
				  m_coll_cfg.cam_fps);
	if (!cam)
		std::fprintf(stderr, "cannot open camera device, %s\n", std::strerror(err));
	m_args.enc_fd = std::move(fd);
	m_args.link = link;
	m_args.cam = cam;
	coll_running.store(1);
	if (start_threads(THRD_COLL_MAIN, THRD_COLL_AUX, "") < 0) {
		start_failed("init coll module failed", true, false);
		return -1;
	}
	return 0;
}

int init_outp(void)
{
	// Prepared first, so that a failure below closes nothing that is not theirs.
	for (int i = 0; i < OUTP_NSVRS; i++)
		tcpsvr_prepare(&m_svrs[i], OUTP_SVRS[i].port, OUTP_SVRS[i].sndbuf_req);
	m_comp_ldr = compbuf_create();
	if (m_comp_ldr)
		m_comp_coord = compbuf_create();
	if (!m_comp_ldr || !m_comp_coord) {
		std::fprintf(stderr, "compbuf_create failed\n");
		start_failed("init outp module failed", true, true);
		return -1;
	}
	for (stream_server &s : m_svrs) {
		if (tcpsvr_open(&s, "0.0.0.0") < 0) {
			start_failed("init outp module failed", true, true);
			return -1;
		}
	}
	outp_running.store(1);
	if (start_threads(THRD_OUTP_MAIN, THRD_OUTP_AUX, "Output ") < 0) {
		start_failed("init outp module failed", true, true);
		return -1;
	}
	return 0;
}

// Sleeps until a control request is waiting, a signal came, or the activity check is
// due (`timeout_us`). Returns true when a request may be waiting.
bool main_wait(int req_fd, int64_t timeout_us)
{
	pollfd p[2] = {{wake_fd(&m_main_wake), POLLIN, 0}, {req_fd, POLLIN, 0}};
	int r = wake_poll(p, 2, timeout_us < 0 ? 0 : timeout_us);
	if (r > 0 && p[0].revents)
		(void)wake_clear(&m_main_wake);
	// Without a descriptor to wait on, the request is tried after every wait.
	return req_fd < 0 || (r > 0 && p[1].revents);
}

void main_loop(const msgq_sock &rep)
{
	hub_activity active{0, 0, 0};
	int64_t last_check = 0;
	bool checked = false;
	// nng marks this descriptor readable while a request waits; it is only polled.
	int req_fd = -1;
	if (nng_socket_get_int(rep.get(), NNG_OPT_RECVFD, &req_fd) != 0)
		req_fd = -1;
	bool request = false;
	while (main_running.load(std::memory_order_relaxed) == 0) {
		if (checked)
			request = main_wait(req_fd, last_check + ACTIVITY_CHECK_US + 1 - qor_mono_us());
		if (main_running.load(std::memory_order_relaxed) != 0)
			break;
		int64_t now = qor_mono_us();
		if (!checked || now - last_check > ACTIVITY_CHECK_US) {
			active = hub_check_activity(static_cast<uint32_t>(now / 1000000),
						    m_stat.enc_sec.load(std::memory_order_relaxed),
						    m_stat.ldr_sec.load(std::memory_order_relaxed),
						    m_stat.cam_sec.load(std::memory_order_relaxed));
			if (!active.enc || !active.ldr || !active.cam)
				std::fprintf(stderr, "Sensor Active: ENC=%d LDR=%d CAM=%d\n", active.enc, active.ldr,
					     active.cam);
			last_check = now;
			checked = true;
		}
		if (request)
			(void)ctlsvr_serve(rep, active);
		request = false;
	}
}

void main_shutdown(void)
{
	std::printf("Exit main loop\n");
	// Stage by stage along the pipeline, each flag cleared just before its threads are
	// joined: collection, then Calc, then output end (and print their exit lines) in
	// that order, and no stage is waited for while it still loops.
	coll_break();
	hub_thread_join(&m_thrd[THRD_COLL_MAIN]);
	hub_thread_join(&m_thrd[THRD_COLL_AUX]);
	coll_release();
	calc_break();
	hub_thread_join(&m_thrd[THRD_CALC]);
	outp_break();
	hub_thread_join(&m_thrd[THRD_OUTP_MAIN]);
	hub_thread_join(&m_thrd[THRD_OUTP_AUX]);
	outp_release();
	// Nothing runs any more: what is still queued is freed so that leak checks see
	// only real leaks.
	hub_queues_free();
	std::printf("Main Exit\n");
}

} // namespace

int main(void)
{
	// Lines reach a log file or a pipe as they are printed, as on a terminal.
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	std::printf("Version:%s\n", qor_version());
	main_running.store(0);
	// Before the handlers, which raise it. Without it the main loop still works, only
	// a signal may then wait for the next activity check.
	(void)wake_open(&m_main_wake);
	install_handler(SIGTERM);
	install_handler(SIGINT);

	qor_config cfg{};
	char err[QOR_CONFIG_ERR_SIZE];
	if (qor_config_load(&cfg, err, sizeof err) < 0) {
		std::fprintf(stderr, "load config file failed, %s\n", err);
		return -1;
	}
	msgq_sock rep;
	if (msgq_open_reply(&rep) != 0)
		return 1;
	int rc = hub_queues_init();
	if (rc < 0) {
		std::fprintf(stderr, "cannot create wake-up events, %s\n", std::strerror(-rc));
		return 1;
	}

	coll_var v{};
	v.zero_steps = 0.0;
	v.p_offset_hori = cfg.lidar.p_offset_hori;
	v.p_offset_vert = cfg.lidar.p_offset_vert;
	for (int i = 0; i < 9; i++)
		v.p_rot[i] = cfg.lidar.p_rot[i];
	coll_var_init(v);

	coll_cfg_defaults(&m_coll_cfg);
	coll_cfg_from_config(&m_coll_cfg, &cfg);
	m_coll_ctl.store(cfg.debug_coll_ctl);

	encoder_config ecfg{};
	if (encoder_fetch_config(m_coll_cfg.enc_path, &ecfg) < 0)
		return 1;
	m_coll_cfg.pulses_per_revolution = ecfg.pulses_per_revolution;
	m_coll_cfg.steps_per_period = ecfg.steps_per_period;
	m_coll_cfg.steps_per_revolution = static_cast<int32_t>(ecfg.steps_per_revolution);
	m_args.enc_pause_us = static_cast<int64_t>(ENCODER_EVENTS_PER_READ - 1) * ecfg.report_interval_ms * 1000;

	if (init_coll() < 0)
		return 1;
	calc_running.store(1);
	if (start_threads(THRD_CALC, THRD_CALC, "") < 0) {
		start_failed("init calc module failed", true, false);
		return 1;
	}
	if (init_outp() < 0)
		return 1;
	std::printf("Enter main loop %d\n", hub_gettid());

	main_loop(rep);
	main_shutdown();
	return 0;
}
