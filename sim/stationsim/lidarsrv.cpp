// The simulated lidar's TCP server.
#include "lidarsrv.h"

#include "base/clock.h"
#include "lidarfrm.h"
#include "netio.h"
#include "simfault.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

constexpr int MAX_CLIENTS = 4;
constexpr size_t FRAME_LEN = lidarfrm_points_len(LIDARSCAN_POINTS);

struct client {
	netio_peer peer;
	uint8_t in[256];
	size_t fill = 0;
	bool streaming = false;
	bool started = false; // streaming began at a scan start
};

} // namespace

struct lidarsrv {
	station *st;
	int port;
	int64_t seg_period_us;
	uint16_t rate_chz;
	unique_fd lfd;
	std::vector<std::unique_ptr<client>> clients;
	uint32_t close_seq = 0;
	uint16_t scan = 0;
	int segm = 0;
	uint8_t held[FRAME_LEN]; // the frame waiting to be joined with the next
	bool have_held = false;
	int64_t compute_us = 0; // running mean of the time to compute a frame
	std::thread thr;
};

static void count_clients(lidarsrv *ls)
{
	int streaming = 0;
	for (auto &c : ls->clients)
		streaming += c->streaming;
	ls->st->lidar_clients = static_cast<int>(ls->clients.size());
	ls->st->lidar_streaming = streaming;
}

static void drop_all(lidarsrv *ls)
{
	ls->clients.clear();
	count_clients(ls);
}

// Reads the station's commands; false when the client is gone.
static bool read_client(client *c)
{
	for (;;) {
		ssize_t r = ::recv(c->peer.fd.get(), c->in + c->fill, sizeof(c->in) - c->fill, MSG_DONTWAIT);
		if (r == 0)
			return false;
		if (r < 0)
			return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
		c->fill += static_cast<size_t>(r);
		size_t off = 0;
		for (;;) {
			size_t used;
			lidarfrm_cmd cmd = lidarfrm_parse_cmd(c->in + off, c->fill - off, &used);
			if (cmd == LIDARFRM_NEED_MORE)
				break;
			off += used;
			if (cmd == LIDARFRM_STREAM_ON && !c->streaming) {
				c->streaming = true;
				c->started = false;
			} else if (cmd == LIDARFRM_STREAM_OFF) {
				c->streaming = false;
			}
		}
		std::memmove(c->in, c->in + off, c->fill - off);
		c->fill -= off;
	}
}

static void send_to(client *c, const uint8_t *p, size_t n)
{
	if (netio_send(&c->peer, p, n) == NETIO_LOST)
		c->peer.fd.reset();
}

static void emit(lidarsrv *ls, int64_t now)
{
	station *st = ls->st;
	int segm = ls->segm;
	uint16_t scan = ls->scan;
	if (++ls->segm == LIDARSCAN_SEGMS) {
		ls->segm = 0;
		ls->scan++;
	}
	bool any = false;
	for (auto &c : ls->clients) {
		if (c->streaming && !c->started && segm == 0)
			c->started = true;
		any |= c->streaming && c->started;
	}
	uint32_t faults = st->faults.load();
	if (!any || (faults & FAULT_LIDAR_SILENT)) {
		ls->have_held = false;
		return;
	}

	// The station dates a frame by its arrival, so the points are measured at
	// the head's angle of the instant the frame will leave: a little ahead,
	// by what computing a frame has been taking. Woken too late (a busy
	// machine), the frame is measured again rather than sent stale.
	lidar_point pts[LIDARSCAN_POINTS];
	int64_t t_send = 0;
	for (int attempt = 0; attempt < 3; attempt++) {
		int64_t t0 = qor_mono_us();
		t_send = t0 + ls->compute_us * 2 + 100;
		double head;
		{
			std::lock_guard<std::mutex> g(st->lock);
			head = headkin_angle(&st->head, t_send);
		}
		lidarscan_segment(&st->sc, &st->mount, head, segm, pts);
		ls->compute_us = (ls->compute_us * 7 + (qor_mono_us() - t0)) / 8;
		timespec ts = netio_timespec(t_send);
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
		}
		if (qor_mono_us() - t_send < 50)
			break;
	}
	lidarfrm_segment s{scan, static_cast<uint8_t>(segm), ls->rate_chz, LIDARSCAN_STEP,
			   LIDARSCAN_SEGMS * LIDARSCAN_POINTS, static_cast<uint16_t>(segm * LIDARSCAN_POINTS),
			   LIDARSCAN_POINTS, static_cast<uint32_t>(now - st->start_us), pts};
	uint8_t frame[2 * FRAME_LEN];
	size_t len = lidarfrm_encode_points(&s, frame, FRAME_LEN);
	st->lidar_frames++;

	// Faults that damage the stream act on fixed segments of every scan, so
	// that a scan always keeps most of its frames intact.
	if ((faults & FAULT_LIDAR_BADSUM) && segm == 15)
		frame[len - 1] ^= 0xFF;
	size_t first = len; // bytes of this frame in the first write
	bool cut = (faults & FAULT_LIDAR_CUT) && segm == 5;
	bool split = (faults & FAULT_LIDAR_SPLIT) && segm == 10;
	if (cut || split)
		first = len / 2;
	if ((faults & FAULT_LIDAR_JOIN) && !cut && !split) {
		if (!ls->have_held) {
			std::memcpy(ls->held, frame, len);
			ls->have_held = true;
			return;
		}
		std::memmove(frame + len, frame, len);
		std::memcpy(frame, ls->held, len);
		len *= 2;
		first = len;
		ls->have_held = false;
	} else if (ls->have_held) {
		// Join switched off: send what was held on its own, in order.
		for (auto &c : ls->clients)
			if (c->streaming && c->started)
				send_to(c.get(), ls->held, FRAME_LEN);
		ls->have_held = false;
	}
	static const uint8_t junk[] = {0x02, 0x02, 0x7f, 0x00, 0x55, 0xaa, 0x13};
	for (auto &c : ls->clients) {
		if (!c->streaming || !c->started)
			continue;
		if ((faults & FAULT_LIDAR_GARBAGE) && segm == 0)
			send_to(c.get(), junk, sizeof(junk));
		send_to(c.get(), frame, first);
	}
	if (split) {
		// Long enough apart to arrive in separate receives.
		qor_sleep_us(1500);
		for (auto &c : ls->clients)
			if (c->streaming && c->started && c->peer.fd.valid())
				send_to(c.get(), frame + first, len - first);
	}
}

static void accept_clients(lidarsrv *ls)
{
	for (;;) {
		unique_fd fd;
		if (netio_accept(ls->lfd.get(), &fd) < 0)
			return;
		if (ls->clients.size() >= MAX_CLIENTS)
			continue; // the lidar serves a few hosts; more are closed at once
		int one = 1;
		(void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
		auto c = std::make_unique<client>();
		c->peer.fd = std::move(fd);
		c->peer.limit = 256 * 1024;
		ls->clients.push_back(std::move(c));
	}
}

static void run(lidarsrv *ls)
{
	station *st = ls->st;
	// Frames leave at the instant their points were measured for; the default
	// timer slack would make them up to 50 us late.
	(void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
	int64_t next = qor_mono_us();
	std::vector<pollfd> pfds;
	while (!st->stop.load()) {
		uint32_t faults = st->faults.load();
		if (faults & FAULT_LIDAR_DOWN) {
			ls->lfd.reset();
			drop_all(ls);
		} else if (!ls->lfd.valid()) {
			int bound;
			if (netio_listen_tcp_local(ls->port, &ls->lfd, &bound) < 0)
				ls->lfd.reset(); // retried on the next turn
		}
		uint32_t seq = st->lidar_close_seq.load();
		if (seq != ls->close_seq) {
			ls->close_seq = seq;
			drop_all(ls);
		}

		pfds.clear();
		pfds.push_back(pollfd{ls->lfd.get(), POLLIN, 0});
		for (auto &c : ls->clients)
			pfds.push_back(pollfd{c->peer.fd.get(), static_cast<short>(POLLIN | (c->peer.pend.empty() ? 0 : POLLOUT)), 0});
		int64_t now = qor_mono_us();
		int64_t wait = next - now;
		if (wait < 0)
			wait = 0;
		if (wait > 20000)
			wait = 20000;
		timespec ts = netio_timespec(wait);
		int n = ::ppoll(pfds.data(), pfds.size(), &ts, nullptr);
		if (n > 0) {
			if (pfds[0].revents & POLLIN)
				accept_clients(ls);
			for (size_t i = 1; i < pfds.size() && i - 1 < ls->clients.size(); i++) {
				client *c = ls->clients[i - 1].get();
				short re = pfds[i].revents;
				if ((re & (POLLIN | POLLHUP | POLLERR)) && !read_client(c))
					c->peer.fd.reset();
				if ((re & POLLOUT) && c->peer.fd.valid() && netio_flush(&c->peer) < 0)
					c->peer.fd.reset();
			}
		}
		now = qor_mono_us();
		if (now - next > 100000)
			next = now; // fell far behind (stopped process): skip, do not burst
		while (now >= next) {
			emit(ls, now);
			next += ls->seg_period_us;
		}
		std::erase_if(ls->clients, [](const std::unique_ptr<client> &c) { return !c->peer.fd.valid(); });
		count_clients(ls);
	}
}

int lidarsrv_start(station *st, int port, double scan_rate, lidarsrv **out, int *bound, std::string *err)
{
	auto ls = std::make_unique<lidarsrv>();
	ls->st = st;
	ls->seg_period_us = std::llround(1e6 / scan_rate / LIDARSCAN_SEGMS);
	ls->rate_chz = static_cast<uint16_t>(std::lround(scan_rate * 100));
	int rc = netio_listen_tcp_local(port, &ls->lfd, bound);
	if (rc < 0) {
		*err = "lidar: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(-rc);
		return -1;
	}
	// A port chosen by the system stays this lidar's port across a "down" fault.
	ls->port = *bound;
	ls->thr = std::thread(run, ls.get());
	*out = ls.release();
	return 0;
}

void lidarsrv_stop(lidarsrv *ls)
{
	if (!ls)
		return;
	if (ls->thr.joinable())
		ls->thr.join();
	delete ls;
}
