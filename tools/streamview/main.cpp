// streamview: receives one stream of sensorhub, checks, unpacks and logs every
// packet, and hands the packets to the writer thread, which stores points in
// "output.txt" and keeps the latest camera image for the viewer.
#include "camfile.h"
#include "encspeed.h"
#include "streamrx.h"
#include "writer.h"

#include "base/sigline.h"

#include "base/clock.h"
#include "stream/pkt_client.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int DEFAULT_PORT = 4010; // the point stream
constexpr int IMG_PORT = 4003;
constexpr const char OUTPUT_FILE[] = "output.txt";
// The client's timers: 2 s for a connect, 5 s without data, 0.5 s before a
// new attempt. A failed attempt is repeated at the next cycle.
constexpr float CONNECT_TIMEOUT = 2.0f, IDLE_TIMEOUT = 5.0f, RECONNECT_INTERVAL = 0.5f;
const tcplink_opts CLIENT_OPTS = {TCPLINK_RETRY_EVERY_STEP, nullptr};

// Nonzero (the signal number) once the tool is to stop.
std::atomic<int> CLIENT_running{0};
// Set after the receive loop has ended, so the writer never sees an empty
// queue and stops while the receiver is still adding to it.
std::atomic<int> m_writer_stop{0};

void on_signal(int sig)
{
	sigline_write("received signal '", sig, "'\n");
	CLIENT_running = sig;
}

// The placeholder image and the outside viewer for the camera stream.
void start_viewer()
{
	const std::string ppm = camfile_black_ppm(100, 100);
	const char *call = "";
	int err = camfile_replace(CAMFILE_TEMP, CAMFILE_WATCHED, reinterpret_cast<const uint8_t *>(ppm.data()),
				  ppm.size(), &call);
	if (err != 0)
		fprintf(stderr, "fopen: %s\n", strerror(err));
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		execlp("pqiv", "pqiv", "--watch-files=changes-only", CAMFILE_WATCHED, static_cast<char *>(nullptr));
		_exit(1);
	}
	// The viewer is never waited for; let the kernel reap it when it ends.
	if (pid > 0)
		signal(SIGCHLD, SIG_IGN);
}

void *writer_entry(void *arg)
{
	thread_func_write(static_cast<svwriter *>(arg));
	return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
	struct sigaction sa{};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
	setvbuf(stdout, nullptr, _IOLBF, 0);

	const char *host = argc > 1 ? argv[1] : "127.0.0.1";
	int port = DEFAULT_PORT;
	if (argc > 2) {
		port = static_cast<int>(strtol(argv[2], nullptr, 10));
		if (port == IMG_PORT)
			start_viewer();
	}

	FILE *out = fopen(OUTPUT_FILE, "we");
	if (!out)
		return -1;
	printf("Open file '%s' for storage points\n", OUTPUT_FILE);
	printf("Host='%s' Port=%d\n", host, port);

	tcplink cli;
	tcplink_init(&cli, CONNECT_TIMEOUT, IDLE_TIMEOUT, RECONNECT_INTERVAL);
	std::string why;
	if (tcplink_open(&cli, host, port, &CLIENT_OPTS, &why) != 0) {
		fprintf(stderr, "tcpcli_open '%s:%d' error, %s\n", host, port, why.c_str());
		fclose(out);
		return -1;
	}

	pkt_reader_ptr reader(pkt_reader_create(PKT_READER_CAP));
	if (!reader) {
		fprintf(stderr, "Failed to create zstd dctx\n");
		tcplink_close(&cli);
		fclose(out);
		return -1;
	}

	svqueue queue;
	svwriter writer;
	writer.out = out;
	writer.queue = &queue;
	writer.stop = &m_writer_stop;
	writer.cam_temp = CAMFILE_TEMP;
	writer.cam_path = CAMFILE_WATCHED;
	pthread_t thread;
	int rc = pthread_create(&thread, nullptr, writer_entry, &writer);
	if (rc != 0) {
		fprintf(stderr, "pthread_create error, %s\n", strerror(rc));
		reader.reset();
		tcplink_close(&cli);
		fclose(out);
		return -1;
	}

	printf("%.3lf Enter main loop\n", qor_mono_us() * 1e-6);
	encspeed speed;
	bool reported_connected = false;
	while (CLIENT_running == 0) {
		qor_sleep_us(1000);
		bool closed = false;
		int st = tcplink_step(&cli, tcplink_now(), &CLIENT_OPTS, &closed);
		if (closed && !pkt_client_empty(&reader))
			fprintf(stderr, "Failed to empty the receive buffer, out of memory\n");
		// A full hand-off queue pauses reading: TCP then slows the peer. The
		// pause is ours, not a silent peer's: it must not run into the idle
		// time-out, whose reconnect would lose the bytes in flight.
		if (st == LINK_CONNECTED && svqueue_full(&queue))
			cli.last = tcplink_now();
		else if (st == LINK_CONNECTED && !pkt_client_receive(&cli, reader.get()))
			cli.state = LINK_CLOSED;

		pkt_event ev;
		while (pkt_reader_next(reader.get(), &ev))
			streamrx_event(ev, &speed, stdout, stderr, &queue);

		bool connected = cli.state == LINK_CONNECTED;
		if (connected != reported_connected) {
			printf("client %s\n", connected ? "connected" : "disconnected");
			reported_connected = connected;
		}
	}

	printf("Exit main loop\n");
	printf("Wait write thread...\n");
	m_writer_stop = 1;
	pthread_join(thread, nullptr);
	if (fclose(out) != 0)
		svwriter_out_error(&writer, errno);
	reader.reset();
	tcplink_close(&cli);
	printf("Exit\n");
	return writer.failed ? 1 : 0;
}
