// The simulated station's shared state: the head, the board, the scene, the
// faults in force and the feeds' counters.
//
// The I/O threads (lidar, encoder, camera) and the main thread (board, control
// socket) share one record. `lock` guards the head, the board and the queue of
// logged encoder events; everything else is atomic or fixed after start.
#pragma once

#include "board.h"
#include "headkin.h"
#include "lidarscan.h"
#include "scene.h"

#include <atomic>
#include <cstdint>
#include <mutex>

constexpr int STATION_MAX_MARKS = 16;

struct station_mark {
	int dir;
	int64_t millisteps; // -1: the current position
};

struct station {
	std::mutex lock;
	headkin head;
	board brd;
	station_mark marks[STATION_MAX_MARKS];
	int nmarks = 0;

	scene sc;
	lidar_mount mount;
	double enc_offset = 0.0;
	int64_t start_us = 0;

	std::atomic<uint32_t> faults{0};
	std::atomic<uint32_t> lidar_close_seq{0};
	std::atomic<bool> stop{false};

	std::atomic<int> lidar_clients{0};
	std::atomic<int> lidar_streaming{0};
	std::atomic<int> enc_clients{0};
	std::atomic<int> cam_clients{0};
	std::atomic<uint64_t> lidar_frames{0};
	std::atomic<uint64_t> enc_events{0};
	std::atomic<uint64_t> cam_frames{0};
	std::atomic<uint64_t> board_cmds{0};
};

inline bool station_fault(const station *st, uint32_t bit)
{
	return (st->faults.load(std::memory_order_relaxed) & bit) != 0;
}
