// capturetest: bench capture of lidar, encoder and camera without the
// daemons. Every lidar point and camera frame gets the head angle of its
// instant; points go to "points.txt" and frames to one JPEG file each.
#include "capture.h"
#include "capwriter.h"

#include "base/sigline.h"

#include "camcap.h"
#include "encoder.h"
#include "lidarlink.h"
#include "records.h"

#include "base/clock.h"
#include "base/version.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char DEFAULT_LIDAR_HOST[] = "192.168.0.240";
constexpr int DEFAULT_LIDAR_PORT = 2111;
constexpr const char POINTS_FILE[] = "points.txt";
constexpr const char CAMERA_DEV[] = "/dev/video0";
constexpr int CAMERA_WIDTH = 3840, CAMERA_HEIGHT = 2160;
constexpr float CAMERA_FPS = 1.0f; // at most one frame per second
constexpr int64_t STATS_INTERVAL_US = 199999;

std::atomic<int> m_signal{0};
// Set once the main loop has ended: the writer then drains its queues and
// ends, and nothing can be queued behind its back any more.
std::atomic<int> m_writer_stop{0};

void on_signal(int sig)
{
	sigline_write("signal '", sig, "' got\n");
	m_signal = sig;
}

void perror_code(const char *prefix, int err)
{
	fprintf(stderr, "%s: %s\n", prefix, strerror(err));
}

void *writer_entry(void *arg)
{
	thread_write_txt(static_cast<capwriter *>(arg));
	return nullptr;
}

// Waits up to 1 ms for encoder events and takes them. Returns false when the
// device failed and the main loop is to end.
bool encoder_intake(int fd, capture_state *st)
{
	struct pollfd p = {fd, POLLIN, 0};
	int r = poll(&p, 1, 1);
	if (r < 0) {
		if (errno == EINTR)
			return true;
		perror("select");
		return false;
	}
	if (r == 0) {
		fprintf(stderr, "select timeout, maybe something wrong\n");
		return true;
	}
	encoder_event ev[ENCODER_EVENTS_PER_READ];
	int nev = 0;
	ssize_t n = encoder_read_events(fd, ev, &nev);
	if (n < 0) {
		if (n == -EINTR || n == -EAGAIN)
			return true;
		perror_code("read", static_cast<int>(-n));
		return false;
	}
	for (int i = 0; i < nev; i++)
		capture_take_event(st, &ev[i], stdout);
	return true;
}

// Waits up to 1 ms for a camera frame; keeps at most one per second.
void camera_intake(camcap *cam, capture_state *st)
{
	cam_frame *f = camcap_take_frame(cam, 1000);
	if (!f)
		return;
	printf("camera: %.6lf, width=%d height=%d size=%d\n", static_cast<double>(f->ts_us) * 1e-6, f->width,
	       f->height, static_cast<int>(f->size));
	lq_append(&st->cam_wait, qnode_of(f));
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	printf("version: %s\n", qor_version());
	struct sigaction sa{};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);

	const char *host = argc > 1 ? argv[1] : DEFAULT_LIDAR_HOST;
	int port = argc > 2 ? static_cast<int>(strtol(argv[2], nullptr, 10)) : DEFAULT_LIDAR_PORT;

	FILE *points = fopen(POINTS_FILE, "we");
	if (!points) {
		perror("fopen");
		return -1;
	}

	shared_queue lidar_out, cam_out;
	capwriter writer;
	writer.points = points;
	writer.lidar_out = &lidar_out;
	writer.cam_out = &cam_out;
	writer.stop = &m_writer_stop;
	pthread_t thread;
	int rc = pthread_create(&thread, nullptr, writer_entry, &writer);
	if (rc != 0) {
		fprintf(stderr, "create thread failed, %s\n", strerror(rc));
		fclose(points);
		return -1;
	}
	// From here on a failed start must still stop and join the writer; it
	// has nothing to write yet, so it ends without its closing lines.
	auto fail = [&]() {
		m_writer_stop = CAPWRITER_ABANDON;
		pthread_join(thread, nullptr);
		fclose(points);
		return -1;
	};

	int enc_fd = encoder_open(ENCODER_PATH, 0);
	if (enc_fd < 0) {
		perror_code("open encoder device", -enc_fd);
		return fail();
	}
	encoder_config cfg{};
	rc = encoder_get_config(enc_fd, &cfg);
	if (rc < 0) {
		perror_code("ioctl ENCODER_IOC_GET_CONFIG", -rc);
		close(enc_fd);
		return fail();
	}
	encoder_print_config(stdout, &cfg);

	capture_state st;
	st.steps_per_revolution = cfg.steps_per_revolution;
	if (cfg.storages_count != 0) {
		st.zero_steps = cfg.last_storages_value * 0.001;
		printf("use offset_stpes=%.3lf time=%.0lf seconds ago, to restore alignment\n", st.zero_steps,
		       qor_mono_sec() - cfg.last_storages_monotime);
	}

	printf("using lidar ip=%s:%d\n", host, port);
	lidarlink *link = lidarlink_create(host, port);
	if (!link) {
		fprintf(stderr, "cannot create lidarlink\n");
		close(enc_fd);
		return fail();
	}

	int cam_err = 0;
	camcap *cam = camcap_open(CAMERA_DEV, CAMERA_WIDTH, CAMERA_HEIGHT, &cam_err, CAMERA_FPS);
	if (!cam)
		fprintf(stderr, "cannot open camera device, %s\n", strerror(cam_err));

	int64_t stats_us = qor_mono_us();
	while (m_signal == 0) {
		const int64_t now_real = qor_real_us();
		const int64_t now_mono = qor_mono_us();
		if (now_mono - stats_us > STATS_INTERVAL_US) {
			const capture_counters &c = st.cnt;
			printf("stats %.6lf lidar: matched=%u mismatched=%u dropped=%u camera: matched=%u mismatched=%u "
			       "dropped=%u\n",
			       now_mono * 1e-6, c.lidar_matched, c.lidar_mismatched, c.lidar_dropped, c.cam_matched,
			       c.cam_mismatched, c.cam_dropped);
			stats_us = now_mono;
		}
		capture_drop_stale(&st, now_real, now_mono);
		if (!capture_encoder_fresh(&st, now_mono))
			fprintf(stderr, "encoder data timeout, something of encoder in problem\n");
		else
			capture_match(&st, now_real, now_mono, &lidar_out, &cam_out);

		if (!encoder_intake(enc_fd, &st))
			break;
		lidarlink_poll(link, &st.lidar_wait);
		if (cam)
			camera_intake(cam, &st);
	}

	printf("main loop end\n");
	m_writer_stop = CAPWRITER_DRAIN;
	pthread_join(thread, nullptr);
	printf("join wait thread end done\n");
	lidarlink_destroy(link);
	camcap_close(cam);
	if (fclose(points) != 0)
		capwriter_points_error(&writer, errno);
	close(enc_fd);
	capture_state_clear(&st);
	printf("exit");
	return writer.failed ? 1 : 0;
}
