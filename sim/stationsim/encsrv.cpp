// The encoder feed's server thread.
#include "encsrv.h"

#include "base/clock.h"
#include "encmodel.h"
#include "netio.h"
#include "simfault.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {
// Connections beyond this count are still accepted, then closed at once when their descriptor
// leaves scope.
constexpr size_t MAX_CLIENTS = 8;
}

// Built by encsrv_start and then used only by the run thread, apart from the stop call. `em` is
// stepped only under the station lock, and `config` is encoded once and sent to each new client.
struct encsrv {
	station *st;
	int report_ms;
	unique_fd lfd;
	std::vector<std::unique_ptr<netio_peer>> clients;
	encmodel em;
	uint8_t config[ENCMODEL_CONFIG_LEN];
	std::thread thr;
};

static void accept_clients(encsrv *es)
{
	for (;;) {
		unique_fd fd;
		if (netio_accept(es->lfd.get(), &fd) < 0)
			return;
		if (es->clients.size() >= MAX_CLIENTS)
			continue;
		auto p = std::make_unique<netio_peer>();
		p->fd = std::move(fd);
		p->limit = 64 * 1024;
		// A client is kept only if its configuration write returns NETIO_SENT; otherwise its
		// descriptor closes here.
		if (netio_send(p.get(), es->config, sizeof(es->config)) == NETIO_SENT)
			es->clients.push_back(std::move(p));
	}
}

static void broadcast(encsrv *es, const encmodel_event *e)
{
	uint8_t rec[ENCMODEL_EVENT_LEN];
	encmodel_encode_event(e, rec);
	// A lost client has its descriptor reset. The valid() check skips it for the rest of this
	// report, and run's erase_if removes it.
	for (auto &c : es->clients)
		if (c->fd.valid() && netio_send(c.get(), rec, sizeof(rec)) == NETIO_LOST)
			c->fd.reset();
	// Counts every record built, even with no client connected.
	es->st->enc_events++;
}

static void report(encsrv *es, int64_t now)
{
	station *st = es->st;
	station_mark marks[STATION_MAX_MARKS];
	int nmarks;
	encmodel_event ev[STATION_MAX_MARKS + 1];
	int nev = 0;
	int64_t off = netio_real_minus_mono_ns();
	{
		// Taking and clearing the marks and stepping the model under one lock makes them agree
		// with the head. No marks gives one plain report; otherwise each mark gives one logged
		// event and no plain report is made.
		std::lock_guard<std::mutex> g(st->lock);
		nmarks = st->nmarks;
		std::memcpy(marks, st->marks, sizeof(marks[0]) * nmarks);
		st->nmarks = 0;
		if (nmarks == 0)
			ev[nev++] = encmodel_report(&es->em, &st->head, now, off);
		for (int i = 0; i < nmarks; i++)
			ev[nev++] = encmodel_mark(&es->em, &st->head, now, off, marks[i].dir, marks[i].millisteps);
	}
	// A stalled encoder still turns with the head; its driver just reports nothing.
	if (station_fault(st, FAULT_ENCODER_STALL))
		return;
	for (int i = 0; i < nev; i++)
		broadcast(es, &ev[i]);
}

static void run(encsrv *es)
{
	station *st = es->st;
	int64_t next = qor_mono_us();
	while (!st->stop.load()) {
		if (netio_serve_wait(es->lfd.get(), es->clients, next))
			accept_clients(es);
		int64_t now = qor_mono_us();
		// More than 100 ms behind (a stopped process), the schedule restarts from now instead of
		// sending a burst of reports.
		if (now - next > 100000)
			next = now;
		if (now >= next) {
			report(es, now);
			next += es->report_ms * 1000;
		}
		// Clients lost while accepting or broadcasting are dropped here, and the station sees the
		// new count.
		std::erase_if(es->clients, [](const std::unique_ptr<netio_peer> &c) { return !c->fd.valid(); });
		st->enc_clients = static_cast<int>(es->clients.size());
	}
}

int encsrv_start(station *st, const std::string &path, int report_ms, encsrv **out, std::string *err)
{
	auto es = std::make_unique<encsrv>();
	es->st = st;
	es->report_ms = report_ms;
	int rc = netio_listen_unix(path, &es->lfd);
	if (rc < 0) {
		*err = "encoder: cannot listen on " + path + ": " + std::strerror(-rc);
		return -1;
	}
	int64_t now = qor_mono_us();
	{
		std::lock_guard<std::mutex> g(st->lock);
		encmodel_init(&es->em, st->enc_offset, ENCMODEL_SPR, &st->head, now);
	}
	// The driver keeps the zero found by an earlier alignment: the encoder
	// position of the head's zero, stored "a minute ago".
	int64_t mono_s = now / 1000000;
	// For example, an offset of 90 degrees puts the zero at 12800 steps, stored as 12800000
	// millisteps. With at most 61 s of monotonic time the stored instant is 1, so it stays
	// positive.
	encmodel_config cfg{ENCMODEL_SPR, ENCMODEL_SPR / 4, 4, static_cast<uint16_t>(report_ms), 1,
			    static_cast<uint32_t>(std::llround(encmodel_zero_steps(&es->em) * 1000.0)),
			    static_cast<uint32_t>(mono_s > 61 ? mono_s - 60 : 1)};
	encmodel_encode_config(&cfg, es->config);
	// The thread starts only once the model and configuration are ready. Ownership then passes to
	// the caller through `out`.
	es->thr = std::thread(run, es.get());
	*out = es.release();
	return 0;
}

void encsrv_stop(encsrv *es)
{
	if (!es)
		return;
	if (es->thr.joinable())
		es->thr.join();
	delete es;
}
