// Test helper: the station simulator run for one test, in a directory of its
// own, with its lidar on a free loopback port. Gives the environment that
// runs a program on its devices and a line to its control socket.
#pragma once

#include "testproc.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

class sim_run {
public:
	// Starts the simulator in <dir>/sim; false when it did not get ready.
	bool start(const test_dir &dir, const std::vector<std::string> &extra = {})
	{
		dir_ = dir.file("sim");
		std::vector<std::string> argv = {bin_path("stationsim"), "--dir", dir_, "--lidar-port", "0"};
		argv.insert(argv.end(), extra.begin(), extra.end());
		if (!proc_.start(argv, {}, dir.path(), "stationsim"))
			return false;
		if (!proc_.wait_for("stationsim ready\n", 10000))
			return false;
		// The printed environment: NAME=value lines, and the lidar's port.
		std::istringstream in(proc_.out());
		std::string line;
		while (std::getline(in, line)) {
			size_t at = line.find("lidar 127.0.0.1:");
			if (at != std::string::npos)
				lidar_port_ = std::atoi(line.c_str() + at + 16);
			else if (line.find('=') != std::string::npos && line.find(' ') == std::string::npos)
				env_.push_back(line);
		}
		return lidar_port_ > 0 && !env_.empty();
	}
	~sim_run()
	{
		if (ctl_ >= 0)
			close(ctl_);
		// SIGTERM lets it remove its sockets; the test_proc kills what is left.
		if (proc_.signal(SIGTERM))
			proc_.wait_exit(5000);
	}

	const std::vector<std::string> &env() const { return env_; }
	int lidar_port() const { return lidar_port_; }
	std::string config() const { return dir_ + "/config.json"; }
	std::string board() const { return dir_ + "/board.tty"; }

	// One command line to the control socket; returns the reply line.
	std::string control(const std::string &cmd)
	{
		if (ctl_ < 0) {
			ctl_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
			struct sockaddr_un a = {};
			a.sun_family = AF_UNIX;
			snprintf(a.sun_path, sizeof a.sun_path, "%s/control.sock", dir_.c_str());
			if (connect(ctl_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
				return "connect failed";
		}
		std::string line = cmd + "\n";
		if (write(ctl_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
			return "write failed";
		std::string reply;
		for (;;) {
			struct pollfd p = {ctl_, POLLIN, 0};
			char ch;
			if (poll(&p, 1, 2000) <= 0 || read(ctl_, &ch, 1) != 1 || ch == '\n')
				return reply;
			reply += ch;
		}
	}

private:
	std::string dir_;
	test_proc proc_;
	std::vector<std::string> env_;
	int lidar_port_ = 0;
	int ctl_ = -1;
};
