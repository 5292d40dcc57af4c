// Point files of a scan: the viewer's text lines in, PLY out.
//
// Pure logic apart from the two file functions at the end: a line is parsed
// from its bytes, a PLY header and vertex from the values, so that the layout
// is tested without files.
#pragma once

#include "scanprod/scanimg.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum scanpts_line_result {
	SCANPTS_POINT = 0,     // *pt holds a measured point
	SCANPTS_NO_RETURN = 1, // a well-formed line of a beam without return (0, 0, 0)
	SCANPTS_BLANK = 2,     // empty or whitespace only
	SCANPTS_BAD = -1,      // not a point line
};

// Parses one line (without its line end, or with it) of the viewer's format
// "head scan segm idx<TAB>x<TAB>y<TAB>z<TAB>attr": eight fields, numbers
// only, finite coordinates, an unsigned 32-bit attr, nothing after it.
scanpts_line_result scanpts_parse_line(const char *line, size_t len, scan_point *pt);

enum scanpts_ply_format {
	SCANPTS_PLY_BINARY, // binary_little_endian
	SCANPTS_PLY_ASCII,
};

// The header of a PLY file of `count` vertices with float x, y, z and uint attr.
std::string scanpts_ply_header(size_t count, scanpts_ply_format fmt);
constexpr size_t SCANPTS_PLY_VERTEX_SIZE = 16;
// One vertex of the binary body: three little-endian IEEE floats and the attr.
void scanpts_ply_vertex(const scan_point &p, uint8_t out[SCANPTS_PLY_VERTEX_SIZE]);
// One line of the ASCII body, with its line end.
std::string scanpts_ply_vertex_text(const scan_point &p);

// Totals of a read.
struct scanpts_stats {
	size_t lines = 0;
	size_t points = 0;
	size_t no_return = 0;
	size_t bad = 0;          // malformed lines, skipped
	size_t first_bad = 0;    // line number of the first one (1-based), 0 for none
	size_t over_limit = 0;   // points beyond `max_points`, not kept
};

// Reads every line of `f`, keeping at most `max_points` measured points.
// Returns 0, or -errno when reading fails.
int scanpts_read(FILE *f, size_t max_points, std::vector<scan_point> *out, scanpts_stats *st);
// Writes the whole PLY file; returns 0 or -errno.
int scanpts_write_ply(FILE *f, const std::vector<scan_point> &pts, scanpts_ply_format fmt);
