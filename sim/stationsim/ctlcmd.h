// Commands of the simulator's control socket: one text line each.
//
//   ping | help | status | angle | zero | faults
//   fault NAME on|off      (names: see simfault.h)
//   lidar-close            (close the current lidar connections once)
//   use [MILLISTEPS] | ignore [MILLISTEPS]   (logged encoder event)
//   model LETTERS          (one or two letters)
//
// Pure parsing; the program executes the record.
#pragma once

#include <cstddef>
#include <cstdint>

enum ctlcmd_kind {
	CTLCMD_PING,
	CTLCMD_HELP,
	CTLCMD_STATUS,
	CTLCMD_ANGLE,
	CTLCMD_ZERO,
	CTLCMD_FAULTS,
	CTLCMD_FAULT,
	CTLCMD_LIDAR_CLOSE,
	CTLCMD_USE,
	CTLCMD_IGNORE,
	CTLCMD_MODEL,
};

struct ctlcmd {
	ctlcmd_kind kind;
	uint32_t fault; // CTLCMD_FAULT
	bool on;        // CTLCMD_FAULT
	int64_t millisteps; // CTLCMD_USE / IGNORE: -1 = the current position
	char model[3];  // CTLCMD_MODEL
};

// Returns 0, or -1 with a reason in `err` (without the "error " prefix).
int ctlcmd_parse(const char *line, ctlcmd *cmd, char *err, size_t errlen);
extern const char CTLCMD_HELP_TEXT[];
