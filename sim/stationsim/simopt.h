// Command-line options of the station simulator.
#pragma once

#include "camimg.h"
#include "lidarscan.h"

#include <cstdint>
#include <string>

struct simopt {
	std::string dir;        // run directory; empty: a new one under /tmp
	int lidar_port = 2111;  // 0: any free port
	double enc_offset = 37.25;
	double head_angle = 0.0; // head's angle at power-on
	double scan_rate = 20.0; // lidar scans per second
	int report_ms = 2;       // encoder report interval
	int cam_w = 320;
	int cam_h = 240;
	double cam_fps = 2.0;
	camimg_mount cam_mount{}; // also written into config.json
	lidar_mount mount{};
	char model[3] = "AS";
	uint32_t faults = 0;
	double scan_speed = 10.0;
	double zero_speed = 30.0;
	double scan_start = -180.0;
	double scan_stop = 180.0;
	double watch_angle = 0.0;
	int coll_ctl = 0;
	std::string devsim_lib; // empty: <build>/lib/libdevsim.so beside the program
	bool help = false;
};

// Fills `o` from the arguments. Returns 0, or -1 with a message in `err`.
int simopt_parse(int argc, char **argv, simopt *o, std::string *err);
extern const char SIMOPT_USAGE[];
