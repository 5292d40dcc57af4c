// ctrlweb: the control daemon. Start-up, the single-threaded main loop (web
// front, state machine, sensor and board polls) and an orderly shutdown.
#include "base/clock.h"
#include "base/version.h"
#include "config/qor_config.h"
#include "ctrlapi.h"
#include "ctrlevq.h"
#include "ctrlstate.h"
#include "liverelay.h"
#include "msgq/msgq.h"
#include "recorder.h"
#include "scanapi.h"
#include "sercmd/sercmd.h"
#include "webfiles.h"
#include "webws.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <inttypes.h>
#include <malloc.h>
#include <limits.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char *WEB_URL = "http://0.0.0.0:4000/ws";
// The operator's page and its live view, on the same port.
constexpr const char *PAGE_PREFIX = "/ui/";
constexpr const char *LIVE_PATH = "/live";
// Where Debian installs the 3-D library the page imports.
constexpr const char *THREE_DIR = "/usr/share/javascript/three";
constexpr int64_t LOOP_SLEEP_US = 10000;
constexpr int WEB_POLL_MS = 5;
constexpr int64_t POLL_INTERVAL_US = 99999;
constexpr int64_t ONLINE_PRINT_US = 999999;
// The board needs a moment after the line is opened before it takes commands.
constexpr int64_t BOARD_SETTLE_US = 200000;

// The signal number once SIGINT or SIGTERM arrived; 0 while running.
volatile sig_atomic_t control_running = 0;

void signal_hanlder(int sig)
{
	// Only the number is stored here; the loop prints it (stdio is not
	// async-signal-safe).
	control_running = sig;
}

// A sensor link that has brought no reply for this long is built anew (see below).
constexpr int64_t SENSOR_RELINK_US = 10000000;

// The program's links, handed to the ops below as their argument.
struct ctrl_links {
	msgq_sock *sock;
	sercmd *board;
	int64_t replied_us; // monotonic µs of the last reply, or of the link's (re)opening
};

// Sends one request to sensorhub and stores a good reply in *status.
// Returns 0 or the socket's error code (a reply of a wrong size is one).
int main_request_sensor(ctrl_links *links, sensor_reply *status, const sensor_request &req)
{
	int rv = msgq_exchange(*links->sock, req, status);
	const int64_t now = qor_mono_us();
	if (rv == 0) {
		links->replied_us = now;
		return 0;
	}
	// The socket dials a lost sensorhub again by itself. Should that dialling ever
	// stall (a test run under heavy load once saw a restarted sensorhub stay unheard
	// for three minutes), a fresh socket bounds the outage instead of leaving the
	// sensors offline until ctrlweb restarts.
	if (now - links->replied_us > SENSOR_RELINK_US) {
		msgq_sock fresh;
		if (msgq_open_request(&fresh) == 0)
			*links->sock = std::move(fresh);
		links->replied_us = now;
	}
	return rv;
}

int op_misc(void *arg, int op)
{
	return sercmd_ctrl_misc(static_cast<ctrl_links *>(arg)->board, op);
}

int op_motion(void *arg, int mode, float value, float speed)
{
	return sercmd_ctrl_motion(static_cast<ctrl_links *>(arg)->board, mode, value, speed);
}

int op_request(void *arg, control_ctx *ctx, const sensor_request *req)
{
	return main_request_sensor(static_cast<ctrl_links *>(arg), ctx->sensor, *req);
}

void op_sleep(void *, int64_t us)
{
	qor_sleep_us(us);
}

const char *op_strerror(void *, int err)
{
	return nng_strerror(err);
}

const control_ops k_ops = {op_misc, op_motion, op_request, op_sleep, op_strerror};

bool http_handler_func(webws_http_req *req, webws_reply_fn reply)
{
	auto *ctx = static_cast<control_ctx *>(req->user_data);
	ctrlapi_reply r;
	if (!ctrlapi_handle(ctx, req->method, req->uri, req->body, req->body_len, qor_mono_us(), &r))
		return false;
	reply(req, r.status, r.headers, r.body.c_str());
	return true;
}

// The page's files: our folder under /ui/, the 3-D library under /ui/three/.
void setup_page(webfiles *wf)
{
	char exe[PATH_MAX];
	const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	exe[n > 0 ? n : 0] = '\0';
	const std::string root = webfiles_find_root(exe, getenv("QOR_WWW_DIR"));
	if (root.empty())
		fprintf(stderr, "operator page not found (set QOR_WWW_DIR); %s answers 404\n", PAGE_PREFIX);
	else
		printf("[page] serving %s from %s\n", PAGE_PREFIX, root.c_str());
	const char *three = getenv("QOR_THREE_DIR");
	wf->mounts.push_back({PAGE_PREFIX, root.empty() ? std::string("/nonexistent") : root});
	wf->mounts.push_back({std::string(PAGE_PREFIX) + "three/", three != nullptr && three[0] ? three : THREE_DIR});
}

// The scan paths, answered on the web library's threads.
struct scan_paths {
	std::string store;
	recorder *rec;
};

bool scan_direct_handler(void *arg, const webws_direct_req *req)
{
	auto *sp = static_cast<scan_paths *>(arg);
	scanapi_reply r;
	if (!scanapi_handle(sp->store, sp->rec, req->method, req->uri, &r))
		return false;
	if (r.file.valid())
		(void)webws_direct_reply(req, r.status, r.headers.c_str(), nullptr, r.file.get(), r.file_len);
	else
		(void)webws_direct_reply(req, r.status, r.headers.c_str(), r.body.data(), -1, r.body.size());
	return true;
}

// Every request answered on the web library's threads: the page's files and
// the scan paths.
struct direct_paths {
	webfiles page;
	scan_paths scans;
};

bool direct_handler(void *arg, const webws_direct_req *req)
{
	auto *d = static_cast<direct_paths *>(arg);
	return webfiles_direct(&d->page, req) || scan_direct_handler(&d->scans, req);
}

void install_signals(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = signal_hanlder;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
}

// The 100 ms poll: sensor status, then the board's latest reports.
void poll_links(control_ctx *ctx, ctrl_links *links)
{
	sensor_request req{};
	req.opcode = SENSOR_OP_STATUS;
	// Errors and time-outs leave the copy as it was; it ages until the
	// sensors count as offline.
	(void)main_request_sensor(links, ctx->sensor, req);

	sercmd_state st{};
	if (sercmd_get_state(links->board, &st) == 0)
		*ctx->board_state = st;
	sercmd_param par{};
	if (sercmd_get_param(links->board, &par) == 0)
		*ctx->board_param = par;
}

} // namespace

int main(void)
{
	// The log is read line by line by whoever runs us, also through a pipe or file.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	// Blocks of 128 KiB and more (decoded camera frames, a scan being finished)
	// go back to the system when freed. glibc would otherwise raise this
	// threshold after the first such free and serve later ones from heaps that
	// keep their pages: the daemon's memory then grows with every scan.
	(void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
	printf("Version:%s\n", qor_version());
	install_signals();

	qor_config config{};
	char err[QOR_CONFIG_ERR_SIZE];
	if (qor_config_load(&config, err, sizeof(err)) != 0) {
		fprintf(stderr, "load config file failed, %s\n", err);
		return -1;
	}

	msgq_sock sock;
	if (msgq_open_request(&sock) != 0)
		return -1; // the open has printed why

	sercmd *board = nullptr;
	int rc = sercmd_create(&board, config.control.serial, config.control.baudrate);
	if (rc != 0) {
		fprintf(stderr, "sercmd_create '%s:%d' error, %s\n", config.control.serial, config.control.baudrate,
			sercmd_strerror(rc));
		(void)msgq_close(&sock);
		return -1;
	}

	qor_sleep_us(BOARD_SETTLE_US);
	rc = sercmd_ctrl_misc(board, MISC_OP_READPARAMS);
	if (rc != 0)
		fprintf(stderr, "sercmd_ctl_misc MISC_OP_READPARAMS error, %s\n", sercmd_strerror(rc));

	sensor_reply sensor{};
	sercmd_state board_state{};
	sercmd_param board_param{};
	ctrl_links links = {&sock, board, qor_mono_us()};
	control_ctx ctx;
	ctrlstate_init(&ctx, &config, &sensor, &board_state, &board_param, &k_ops, &links, qor_mono_us());

	// The live view hears of the transitions through a queue, never directly,
	// and gets its points and pictures from the recorder's stream links.
	liverelay *live = liverelay_create(liverelay_opts{});
	ctrlevq live_events;
	(void)ctrlstate_listen(&ctx, ctrlevq_listener, &live_events);
	(void)liverelay_follow(live, &live_events);

	// Without a store the station still runs; scans are then not recorded
	// (and the live view shows no points).
	recorder_opts ropts;
	std::string rerr;
	recorder *rec = recorder_create(config, ropts, &rerr);
	if (!rec) {
		fprintf(stderr, "recorder: scans will not be recorded, %s\n", rerr.c_str());
	} else {
		(void)recorder_add_tap(rec, liverelay_tap, live);
		if (recorder_start(rec, &ctx) != 0)
			fprintf(stderr, "recorder: scans will not be recorded, cannot start\n");
	}
	direct_paths paths;
	setup_page(&paths.page);
	paths.scans = {config.store.path, rec};

	webws_svr *web = webws_svr_create_with_http(WEB_URL, http_handler_func, &ctx);
	if (!web) {
		fprintf(stderr, "webws_svr_create_with_http '%s' failed, another instance still running?\n", WEB_URL);
		recorder_destroy(rec);
		liverelay_destroy(live);
		sercmd_destroy(board);
		(void)msgq_close(&sock);
		return -1;
	}
	webws_svr_set_direct(web, direct_handler, &paths);
	webws_svr_set_direct_ws(web, LIVE_PATH, &liverelay_ws_ops, live);
	printf("[webws] Start websocket server on %s\n", WEB_URL);

	printf("Main loop enter\n");
	int64_t last_print_us = 0;
	int64_t last_poll_us = 0;
	ctx.init_start_s = static_cast<int32_t>(qor_mono_us() / 1000000);

	while (control_running == 0) {
		qor_sleep_us(LOOP_SLEEP_US);
		(void)webws_svr_poll(web, WEB_POLL_MS);

		int64_t now = qor_mono_us();
		ctrlstate_update_online(&ctx, now);
		ctrlstate_step(&ctx, now);

		if (now - last_print_us > ONLINE_PRINT_US) {
			printf("Control: Online sensor=%d(ENC=%d LDR=%d CAM=%d) control=%d\n", ctx.sensor_online,
			       ctx.enc_online, ctx.ldr_online, ctx.cam_online, ctx.control_online);
			last_print_us = now;
		}
		if (now - last_poll_us > POLL_INTERVAL_US) {
			poll_links(&ctx, &links);
			last_poll_us = now;
			ctrlstate_tick(&ctx);
		}
	}

	printf("received signal %d\n", static_cast<int>(control_running));
	// A scan being recorded is finished (marked incomplete) before the program
	// ends; its lines come before the loop's last line.
	recorder_stop(rec);
	printf("Main loop end\n");
	// The relay's clients end with the web front's connections.
	webws_svr_close(web);
	// The recorder's tap feeds the relay until the recorder is gone.
	recorder_destroy(rec);
	liverelay_destroy(live);
	sercmd_destroy(board);
	(void)msgq_close(&sock);
	return 0;
}
