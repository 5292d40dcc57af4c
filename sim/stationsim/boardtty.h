// The control board's serial line: the master side of a pseudo-terminal,
// whose slave the station opens as its serial device (through a stable
// symlink in the run directory). Runs on the main thread.
//
// Lifecycle: boardtty_open creates the pty and the link; boardtty_close
// removes the link and closes the master (safe to call twice).
#pragma once

#include "station.h"

#include "base/unique_fd.h"

#include <cstdint>
#include <string>

struct boardtty {
	unique_fd master;
	std::string pts;  // /dev/pts/N
	std::string link; // symlink to it, empty when none was made
	uint8_t in[512];
	size_t fill = 0;
	int64_t hup_until = 0; // no station end open: look again after this
};

int boardtty_open(boardtty *bt, const std::string &link, std::string *err);
void boardtty_close(boardtty *bt);
// The descriptor to poll for input now, or -1 while nobody has the line open.
int boardtty_poll_fd(const boardtty *bt, int64_t now);
// Handles readiness of the master: reads commands, lets the board answer.
void boardtty_service(boardtty *bt, station *st, short revents, int64_t now);
