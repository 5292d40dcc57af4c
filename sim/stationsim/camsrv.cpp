// The camera feed's server thread.
#include "camsrv.h"

#include "base/clock.h"
#include "base/byteio.h"
#include "camimg.h"
#include "netio.h"
#include "simfault.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {
// Connections beyond this count are accepted and then closed at once.
constexpr size_t MAX_CLIENTS = 4;
// Header bytes: length, zero word and capture time.
constexpr size_t HEADER_LEN = 16;
} // namespace

struct camsrv {
	station *st;
	std::string path;
	int w, h;
	camimg_mount mount;
	int64_t period_us;
	unique_fd lfd;
	std::vector<std::unique_ptr<netio_peer>> clients;
	std::vector<uint8_t> rgb;
	std::vector<uint8_t> jpeg;
	std::vector<uint8_t> frame;
	std::thread thr;
};

static void accept_clients(camsrv *cs)
{
	// Accepts until netio_accept fails, so a burst of connections is taken in one pass.
	for (;;) {
		unique_fd fd;
		if (netio_accept(cs->lfd.get(), &fd) < 0)
			return;
		if (cs->clients.size() >= MAX_CLIENTS)
			continue;
		auto p = std::make_unique<netio_peer>();
		p->fd = std::move(fd);
		p->limit = 0; // nothing beyond the frame being sent
		cs->clients.push_back(std::move(p));
	}
}

static void capture(camsrv *cs)
{
	station *st = cs->st;
	int64_t t;
	double head;
	{
		// The angle and the timestamp are read under one lock, so the header's time matches the
		// pose rendered; the render itself runs unlocked.
		std::lock_guard<std::mutex> g(st->lock);
		t = qor_mono_us();
		head = headkin_angle(&st->head, t);
	}
	camimg_render(&st->sc, head, cs->mount, cs->w, cs->h, cs->rgb.data());
	if (camimg_jpeg(cs->rgb.data(), cs->w, cs->h, 85, &cs->jpeg) < 0) {
		std::fprintf(stderr, "stationsim: camera: JPEG encoding failed\n");
		return;
	}
	cs->frame.resize(HEADER_LEN + cs->jpeg.size());
	le_put32(cs->frame.data(), static_cast<uint32_t>(cs->jpeg.size()));
	le_put32(cs->frame.data() + 4, 0);
	le_put64(cs->frame.data() + 8, static_cast<uint64_t>(t));
	std::memcpy(cs->frame.data() + HEADER_LEN, cs->jpeg.data(), cs->jpeg.size());
	for (auto &c : cs->clients) {
		// A client still sending the previous frame skips this one; this is how a lagging client
		// loses frames instead of queueing them.
		if (!c->fd.valid() || !c->pend.empty())
			continue;
		// A lost connection is only marked here; run removes it after the capture.
		if (netio_send(c.get(), cs->frame.data(), cs->frame.size()) == NETIO_LOST)
			c->fd.reset();
	}
	st->cam_frames++;
}

static void run(camsrv *cs)
{
	station *st = cs->st;
	int64_t next = qor_mono_us();
	while (!st->stop.load()) {
		if (station_fault(st, FAULT_CAMERA_GONE)) {
			// Unplugged: new connections are refused, then open ones end (in
			// this order, so that nobody gets in between).
			cs->lfd.reset();
			cs->clients.clear();
		} else if (!cs->lfd.valid() && netio_listen_unix(cs->path, &cs->lfd) < 0) {
			// When listening fails, the socket stays invalid and the next pass tries again.
			cs->lfd.reset();
		}
		if (netio_serve_wait(cs->lfd.get(), cs->clients, next))
			accept_clients(cs);
		int64_t now = qor_mono_us();
		// When more than a second behind, the schedule restarts from now instead of capturing in a
		// burst to catch up.
		if (now - next > 1000000)
			next = now;
		if (now >= next) {
			// With no client there is no render, but the schedule still advances.
			if (!cs->clients.empty())
				capture(cs);
			// Adding the period to the deadline, not to now, keeps the average rate at fps.
			next += cs->period_us;
		}
		std::erase_if(cs->clients, [](const std::unique_ptr<netio_peer> &c) { return !c->fd.valid(); });
		st->cam_clients = static_cast<int>(cs->clients.size());
	}
}

int camsrv_start(station *st, const std::string &path, int w, int h, double fps, const camimg_mount &mount,
		 camsrv **out, std::string *err)
{
	auto cs = std::make_unique<camsrv>();
	cs->st = st;
	cs->path = path;
	cs->w = w;
	cs->h = h;
	cs->mount = mount;
	// For example, fps 25 gives 40000 us between frames.
	cs->period_us = std::llround(1e6 / fps);
	cs->rgb.resize(static_cast<size_t>(w) * h * 3);
	int rc = netio_listen_unix(path, &cs->lfd);
	if (rc < 0) {
		*err = "camera: cannot listen on " + path + ": " + std::strerror(-rc);
		return -1;
	}
	// The thread gets a raw pointer; ownership passes to the caller, who must end the server with
	// camsrv_stop.
	cs->thr = std::thread(run, cs.get());
	*out = cs.release();
	return 0;
}

void camsrv_stop(camsrv *cs)
{
	if (!cs)
		return;
	// The join returns only once run sees the station's stop flag.
	if (cs->thr.joinable())
		cs->thr.join();
	delete cs;
}
