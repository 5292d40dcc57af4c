// Faults the simulator can inject, by name (command line and control socket).
#pragma once

#include <cstdint>

enum simfault : uint32_t {
	FAULT_LIDAR_SILENT = 1u << 0,  // connection stays, no frames
	FAULT_LIDAR_DOWN = 1u << 1,    // connections closed, new ones refused
	FAULT_LIDAR_GARBAGE = 1u << 2, // junk bytes between frames, once per scan
	FAULT_LIDAR_CUT = 1u << 3,     // one frame per scan sent only half
	FAULT_LIDAR_SPLIT = 1u << 4,   // one frame per scan sent in two writes
	FAULT_LIDAR_JOIN = 1u << 5,    // frames sent two per write
	FAULT_LIDAR_BADSUM = 1u << 6,  // one frame per scan with a wrong checksum
	FAULT_BOARD_SILENT = 1u << 7,  // the board reads commands and answers nothing
	FAULT_BOARD_ERROR = 1u << 8,   // the board reports state 255
	FAULT_ENCODER_STALL = 1u << 9, // the encoder sends no events
	FAULT_CAMERA_GONE = 1u << 10,  // camera connections closed, new ones refused
};

struct simfault_name {
	const char *name;
	uint32_t bit;
};

inline constexpr simfault_name SIMFAULT_NAMES[] = {
	{"lidar-silent", FAULT_LIDAR_SILENT}, {"lidar-down", FAULT_LIDAR_DOWN},
	{"lidar-garbage", FAULT_LIDAR_GARBAGE}, {"lidar-cut", FAULT_LIDAR_CUT},
	{"lidar-split", FAULT_LIDAR_SPLIT}, {"lidar-join", FAULT_LIDAR_JOIN},
	{"lidar-badsum", FAULT_LIDAR_BADSUM}, {"board-silent", FAULT_BOARD_SILENT},
	{"board-error", FAULT_BOARD_ERROR}, {"encoder-stall", FAULT_ENCODER_STALL},
	{"camera-gone", FAULT_CAMERA_GONE},
};

// The fault's bit, or 0 for an unknown name.
uint32_t simfault_by_name(const char *name);
