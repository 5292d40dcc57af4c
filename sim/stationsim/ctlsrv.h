// The simulator's control socket: one text command per line, one reply line
// ("ok ..." or "error ...") each. Runs on the main thread.
//
// Lifecycle: ctlsrv_open binds; ctlsrv_close closes everything and removes
// the socket file (safe to call twice).
#pragma once

#include "ctlcmd.h"
#include "station.h"

#include "base/unique_fd.h"

#include <memory>
#include <poll.h>
#include <string>
#include <vector>

struct ctlsrv_client {
	unique_fd fd;
	std::string in;
};

struct ctlsrv {
	unique_fd lfd;
	std::string path;
	std::vector<std::unique_ptr<ctlsrv_client>> clients;
};

int ctlsrv_open(ctlsrv *cs, const std::string &path, std::string *err);
void ctlsrv_close(ctlsrv *cs);
// Appends the descriptors to poll: the listener, then one per client.
void ctlsrv_pollfds(const ctlsrv *cs, std::vector<pollfd> *out);
// Handles the poll results of the descriptors ctlsrv_pollfds appended.
void ctlsrv_service(ctlsrv *cs, station *st, const pollfd *fds, size_t n);
// Executes one command; the reply line without its line end.
std::string ctlsrv_exec(station *st, const ctlcmd *cmd);
