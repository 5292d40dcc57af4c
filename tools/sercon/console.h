// The console side of sercon: reading command lines and the console speed.
// Pure functions of their input; the serial link is driven by main.cpp.
#pragma once

#include <cstddef>
#include <cstdio>

// Longest command line kept, in characters; the rest of a longer line is
// dropped so that it can never be taken as further commands.
constexpr size_t SERCON_LINE_MAX = 511;
// The console speed, degrees per second: its start value and its limits.
constexpr double SERCON_SPEED_DEFAULT = 20.0;
constexpr double SERCON_SPEED_MIN = 0.5;
constexpr double SERCON_SPEED_MAX = 100.0;

// Reads one line from `in` into buf (size bytes, at least 2), cut at the
// first carriage return or line feed. A line longer than size - 1 characters
// keeps its first size - 1 and the rest up to the line end is read and
// dropped. Returns 0, or -1 at end of input (or a read error) before any
// character of a new line.
int sercon_read_line(FILE *in, char *buf, size_t size);

// One console command: the first character in upper case and the decimal
// number that follows it (0 when there is none).
struct sercon_cmd {
	char letter;
	double number;
};
// `line` must hold at least one character.
sercon_cmd sercon_parse(const char *line);

// The console speed asked for by `V`, limited to 0.5-100 deg/s. Returns 0
// with *speed set, or -1 (and *speed unchanged) for a value that is no
// number at all (NaN), which no limit can turn into a speed.
int sercon_set_speed(double requested, double *speed);

// The help text for program name `prog`.
void sercon_print_help(FILE *out, const char *prog);
