// The simulator's control socket.
#include "ctlsrv.h"

#include "base/clock.h"
#include "encmodel.h"
#include "netio.h"
#include "simfault.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Connections beyond this count are accepted and then closed.
constexpr size_t MAX_CLIENTS = 8;
// Bytes of unterminated input a client may hold before it is dropped.
constexpr size_t MAX_LINE = 1024;
} // namespace

int ctlsrv_open(ctlsrv *cs, const std::string &path, std::string *err)
{
	// netio_listen_unix returns a negative errno, hence strerror(-rc).
	int rc = netio_listen_unix(path, &cs->lfd);
	if (rc < 0) {
		*err = "control: cannot listen on " + path + ": " + std::strerror(-rc);
		return -1;
	}
	// The path is kept only on success, so close unlinks only a socket this server bound.
	cs->path = path;
	return 0;
}

void ctlsrv_close(ctlsrv *cs)
{
	cs->clients.clear();
	if (cs->lfd.valid() && !cs->path.empty())
		(void)::unlink(cs->path.c_str());
	cs->lfd.reset();
}

void ctlsrv_pollfds(const ctlsrv *cs, std::vector<pollfd> *out)
{
	// The listener comes first, then the clients in list order: ctlsrv_service maps fds[i] to
	// clients[i - 1], so the list must not change between the two calls.
	out->push_back(pollfd{cs->lfd.get(), POLLIN, 0});
	for (const auto &c : cs->clients)
		out->push_back(pollfd{c->fd.get(), POLLIN, 0});
}

static std::string fault_list(uint32_t faults)
{
	std::string s;
	for (const auto &f : SIMFAULT_NAMES) {
		if (faults & f.bit) {
			s += s.empty() ? "" : ",";
			s += f.name;
		}
	}
	// Names are joined by commas in SIMFAULT_NAMES order, or "none" when no bit is set.
	return s.empty() ? "none" : s;
}

std::string ctlsrv_exec(station *st, const ctlcmd *cmd)
{
	char buf[512];
	switch (cmd->kind) {
	case CTLCMD_PING:
		return "ok";
	case CTLCMD_HELP:
		return std::string("ok ") + CTLCMD_HELP_TEXT;
	case CTLCMD_ANGLE: {
		// Time and angle come from one locked snapshot, so the reply pairs them consistently.
		std::lock_guard<std::mutex> g(st->lock);
		int64_t now = qor_mono_us();
		std::snprintf(buf, sizeof(buf), "ok %.6f %" PRId64, headkin_board_angle(&st->head, now), now);
		return buf;
	}
	case CTLCMD_ZERO: {
		encmodel em{st->enc_offset, ENCMODEL_SPR, 0, 0, 0, 0, 0};
		std::snprintf(buf, sizeof(buf), "ok %.6f %.6f", st->enc_offset, encmodel_zero_steps(&em));
		return buf;
	}
	case CTLCMD_FAULTS:
		return "ok " + fault_list(st->faults.load());
	case CTLCMD_FAULT:
		// The board error fault also changes the board itself, under the lock: turning it on stops
		// the head, and turning it off leaves the board waiting for INITOK.
		if (cmd->fault == FAULT_BOARD_ERROR) {
			std::lock_guard<std::mutex> g(st->lock);
			board_set_error(&st->brd, &st->head, cmd->on, qor_mono_us());
		}
		if (cmd->on)
			st->faults |= cmd->fault;
		else
			st->faults &= ~cmd->fault;
		return "ok";
	case CTLCMD_LIDAR_CLOSE:
		// Bumping the sequence number is the whole request; nothing is closed here.
		st->lidar_close_seq++;
		return "ok";
	case CTLCMD_USE:
	case CTLCMD_IGNORE: {
		std::lock_guard<std::mutex> g(st->lock);
		// The queue of encoder events is bounded; a full queue refuses the command instead of
		// dropping older events.
		if (st->nmarks == STATION_MAX_MARKS)
			return "error too many encoder events pending";
		// +1 marks use and -1 marks ignore; millisteps stays -1 when no number was given.
		st->marks[st->nmarks++] = station_mark{cmd->kind == CTLCMD_USE ? 1 : -1, cmd->millisteps};
		return "ok";
	}
	case CTLCMD_MODEL: {
		std::lock_guard<std::mutex> g(st->lock);
		// The board checks the letters again and keeps the old model when they fail.
		if (board_set_model(&st->brd, cmd->model) < 0)
			return "error bad model letters";
		return "ok";
	}
	case CTLCMD_STATUS: {
		std::lock_guard<std::mutex> g(st->lock);
		int64_t now = qor_mono_us();
		// All board fields come from one report taken under the lock; the counters are atomic
		// loads read alongside it.
		boardproto_state s = board_report(&st->brd, &st->head, now);
		std::snprintf(buf, sizeof(buf),
			      "ok board=%u angle=%.4f model=%c%c faults=%s lidar_clients=%d lidar_streaming=%d "
			      "encoder_clients=%d camera_clients=%d lidar_frames=%" PRIu64 " encoder_events=%" PRIu64
			      " camera_frames=%" PRIu64 " board_commands=%" PRIu64,
			      s.st, s.angle, s.sw[1], s.sw[2], fault_list(st->faults.load()).c_str(),
			      st->lidar_clients.load(), st->lidar_streaming.load(), st->enc_clients.load(),
			      st->cam_clients.load(), st->lidar_frames.load(), st->enc_events.load(),
			      st->cam_frames.load(), st->board_cmds.load());
		return buf;
	}
	}
	// Reached only for a kind that no case handles.
	return "error internal";
}

// Serves the complete lines a client sent; false when it must be closed.
static bool serve(ctlsrv_client *c, station *st)
{
	char buf[512];
	for (;;) {
		// Drains everything available first; EINTR also ends the read and leaves the rest for the
		// next poll.
		ssize_t r = ::recv(c->fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
		// A zero read is an orderly close by the peer.
		if (r == 0)
			return false;
		if (r < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
				break;
			return false;
		}
		c->in.append(buf, static_cast<size_t>(r));
	}
	size_t nl;
	while ((nl = c->in.find('\n')) != std::string::npos) {
		std::string line = c->in.substr(0, nl);
		c->in.erase(0, nl + 1);
		// Accepts CRLF line ends as well.
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		ctlcmd cmd;
		char err[128];
		// A parse error replies "error " plus the reason; an executed command replies with its own
		// text.
		std::string reply = ctlcmd_parse(line.c_str(), &cmd, err, sizeof(err)) == 0 ? ctlsrv_exec(st, &cmd)
											  : std::string("error ") + err;
		reply += '\n';
		// Replies are short; a client that cannot take one is not reading.
		if (::send(c->fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
		    static_cast<ssize_t>(reply.size()))
			return false;
	}
	// Checked after the complete lines are served, so only the unterminated remainder counts
	// against the limit.
	if (c->in.size() > MAX_LINE) {
		static const char msg[] = "error line too long\n";
		(void)!::send(c->fd.get(), msg, sizeof(msg) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
		return false;
	}
	return true;
}

void ctlsrv_service(ctlsrv *cs, station *st, const pollfd *fds, size_t n)
{
	// Stops at whichever of fds and clients ends first.
	for (size_t i = 1; i < n && i - 1 < cs->clients.size(); i++)
		if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !serve(cs->clients[i - 1].get(), st))
			cs->clients[i - 1]->fd.reset();
	// Closed clients are removed before accepting, so their slots count towards MAX_CLIENTS again.
	std::erase_if(cs->clients, [](const std::unique_ptr<ctlsrv_client> &c) { return !c->fd.valid(); });
	if (n > 0 && (fds[0].revents & POLLIN)) {
		for (;;) {
			unique_fd fd;
			if (netio_accept(cs->lfd.get(), &fd) < 0)
				break;
			// unique_fd closes the extra connection when fd goes out of scope.
			if (cs->clients.size() >= MAX_CLIENTS)
				continue;
			auto c = std::make_unique<ctlsrv_client>();
			c->fd = std::move(fd);
			cs->clients.push_back(std::move(c));
		}
	}
}
