// The control board's serial line on a pseudo-terminal.
#include "boardtty.h"

#include "base/clock.h"
#include "boardproto.h"
#include "simfault.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

int boardtty_open(boardtty *bt, const std::string &link, std::string *err)
{
	unique_fd m(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
	if (!m.valid() || ::grantpt(m.get()) < 0 || ::unlockpt(m.get()) < 0) {
		*err = std::string("board: cannot create a pseudo-terminal: ") + std::strerror(errno);
		return -1;
	}
	char name[64];
	if (::ptsname_r(m.get(), name, sizeof(name)) != 0) {
		*err = std::string("board: ptsname: ") + std::strerror(errno);
		return -1;
	}
	// Raw from the start: a client that never sets the line up must still see
	// the board's bytes unchanged and not have them echoed back.
	unique_fd s(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
	if (!s.valid()) {
		*err = std::string("board: open ") + name + ": " + std::strerror(errno);
		return -1;
	}
	termios tio{};
	if (::tcgetattr(s.get(), &tio) == 0) {
		::cfmakeraw(&tio);
		cfsetspeed(&tio, B460800);
		(void)::tcsetattr(s.get(), TCSANOW, &tio);
	}
	s.reset();
	(void)::unlink(link.c_str());
	if (::symlink(name, link.c_str()) < 0) {
		*err = "board: symlink " + link + ": " + std::strerror(errno);
		return -1;
	}
	bt->master = std::move(m);
	bt->pts = name;
	bt->link = link;
	return 0;
}

void boardtty_close(boardtty *bt)
{
	if (!bt->link.empty())
		(void)::unlink(bt->link.c_str());
	bt->link.clear();
	bt->master.reset();
}

int boardtty_poll_fd(const boardtty *bt, int64_t now)
{
	return now < bt->hup_until ? -1 : bt->master.get();
}

static void answer(boardtty *bt, station *st)
{
	size_t off = 0;
	while (off < bt->fill) {
		size_t used;
		boardproto_cmd cmd;
		boardproto_result r = boardproto_parse(bt->in + off, bt->fill - off, &used, &cmd);
		if (r == BOARDPROTO_NEED_MORE)
			break;
		off += used;
		if (r != BOARDPROTO_FRAME)
			continue;
		st->board_cmds++;
		if (station_fault(st, FAULT_BOARD_SILENT))
			continue;
		uint8_t out[32];
		size_t n;
		{
			std::lock_guard<std::mutex> g(st->lock);
			n = board_handle(&st->brd, &st->head, &cmd, qor_mono_us(), out, sizeof(out));
		}
		// A station that stopped reading loses answers, as on a real line.
		if (n > 0 && ::write(bt->master.get(), out, n) < 0 && errno != EAGAIN)
			break;
	}
	std::memmove(bt->in, bt->in + off, bt->fill - off);
	bt->fill -= off;
}

void boardtty_service(boardtty *bt, station *st, short revents, int64_t now)
{
	bool hup = (revents & POLLHUP) && !(revents & POLLIN);
	if (revents & POLLIN) {
		for (;;) {
			if (bt->fill == sizeof(bt->in))
				bt->fill = 0; // a full buffer holds no command: line noise
			ssize_t r = ::read(bt->master.get(), bt->in + bt->fill, sizeof(bt->in) - bt->fill);
			if (r > 0) {
				bt->fill += static_cast<size_t>(r);
				answer(bt, st);
				continue;
			}
			hup = r < 0 && errno == EIO;
			break;
		}
	}
	if (hup) {
		// Nobody has the line open: the master reports hang-up until someone
		// does, so look again a little later instead of spinning.
		bt->hup_until = now + 20000;
		bt->fill = 0;
	}
}
