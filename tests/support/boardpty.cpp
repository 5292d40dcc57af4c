/*
 * Plays the board's end of a serial line for tests. The constructor opens a raw pseudo-terminal
 * whose slave path the program under test opens. start launches a thread running run, and stop or
 * the destructor joins it. On each pass the thread calls the idle handler, polls the master for up
 * to 5 ms, appends what arrives to a buffer, and cuts that buffer into frames by their length
 * byte. write_raw sends bytes back on the same master.
 */
#include "boardpty.h"

#include "sercmd/sercmd_frame.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

board_bytes board_frame(uint8_t op, uint8_t type, const board_bytes &payload)
{
	// The frame is the payload plus six bytes, with op and type at 2 and 3; positions 0, 1 and the
	// last two stay zero before sealing. A 3-byte payload gives a 9-byte frame.
	board_bytes f(payload.size() + 6, 0);
	f[2] = op;
	f[3] = type;
	std::copy(payload.begin(), payload.end(), f.begin() + 4);
	sercmd_frame_seal(f.data(), f.size());
	return f;
}

board_pty::board_pty()
{
	char name[128];
	if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
		master_ = slave_ = -1;
		return;
	}
	fcntl(master_, F_SETFD, FD_CLOEXEC);
	fcntl(slave_, F_SETFD, FD_CLOEXEC);
	path_ = name;
	// Raw, so that nothing the program writes is echoed back or translated.
	struct termios t;
	if (tcgetattr(slave_, &t) == 0) {
		cfmakeraw(&t);
		tcsetattr(slave_, TCSANOW, &t);
	}
}

board_pty::~board_pty()
{
	stop();
	if (slave_ >= 0)
		close(slave_);
	if (master_ >= 0)
		close(master_);
}

void board_pty::start(frame_fn on_frame, idle_fn on_idle)
{
	if (!ok() || thread_.joinable())
		return;
	on_frame_ = std::move(on_frame);
	on_idle_ = std::move(on_idle);
	stop_ = false;
	thread_ = std::thread([this] { run(); });
}

void board_pty::stop()
{
	// Set before joining so that run leaves its loop after at most one 5 ms poll.
	stop_ = true;
	if (thread_.joinable())
		thread_.join();
}

void board_pty::write_raw(const board_bytes &b)
{
	(void)!::write(master_, b.data(), b.size());
}

void board_pty::run()
{
	board_bytes rx;
	while (!stop_) {
		if (on_idle_)
			on_idle_();
		struct pollfd p = {master_, POLLIN, 0};
		if (poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN))
			continue;
		uint8_t buf[256];
		ssize_t n = read(master_, buf, sizeof buf);
		if (n <= 0)
			continue;
		rx.insert(rx.end(), buf, buf + n);
		size_t pos = 0;
		// The length is read from the second byte, so at least two bytes are needed. Example: 7B
		// A8 followed by six more bytes gives len 8 and hands on one 8-byte frame. Any other first
		// byte, or a length under 6, is passed on as one byte alone. A frame still short of its
		// length stays in rx for the next read.
		while (rx.size() - pos >= 2) {
			size_t len = rx[pos + 1] & 0x1F;
			if (rx[pos] != 0x7B || len < 6)
				len = 1;
			else if (rx.size() - pos < len)
				break;
			on_frame_(board_bytes(rx.begin() + static_cast<long>(pos), rx.begin() + static_cast<long>(pos + len)));
			pos += len;
		}
		// Only consumed bytes are dropped, so a partial frame carries over to the next pass.
		rx.erase(rx.begin(), rx.begin() + static_cast<long>(pos));
	}
}
