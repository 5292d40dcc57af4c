// A whole turn of the simulated room as the recorder receives it, for the
// benchmarks of the scan's recording and finishing: the points of a turn at
// 5 deg/s (1440 lidar scans, about 1.5 million points) and one camera frame a
// second (72 frames of 1920 x 1080, the configuration's default size).
#pragma once

#include "scanprod/scancolour.h"
#include "scanprod/scanprod.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr double BENCHTURN_TURN_SPEED = 5.0; // deg/s
constexpr double BENCHTURN_SCAN_RATE = 20.0; // lidar scans/s
constexpr double BENCHTURN_FRAME_RATE = 1.0; // camera frames/s
constexpr int BENCHTURN_FRAME_W = 1920, BENCHTURN_FRAME_H = 1080;

struct benchturn {
	std::vector<scanprod_point> points;
	std::vector<std::vector<uint8_t>> jpegs;
	std::vector<scancolour_frame> frames;
};

// Built once: the room's points and pictures do not change between runs.
const benchturn &benchturn_whole();

// Writes the turn into `dir` (which exists) as the recorder leaves a scan:
// points.bin, frames/ with the JPEGs and index.txt.
void benchturn_write_scan(const benchturn &t, const std::string &dir);
