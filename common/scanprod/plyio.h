// The scan's point cloud file: binary little-endian PLY with one vertex
// element (position in metres, camera colour and its flag, attr, head angle).
// The writer side builds the header and the vertex bytes; the reader side
// checks a header against that layout and reads the vertices back, for the
// tests and for anyone who needs the points again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct plyio_vertex {
	float x, y, z; // metres, station frame
	uint8_t red, green, blue;
	uint8_t coloured; // 1: a camera frame saw the point; 0: red, green, blue are a neutral grey
	uint32_t attr;
	float head_deg; // head angle of the point's block
};

constexpr size_t PLYIO_VERTEX_SIZE = 24;
// What uncoloured points carry, so that a viewer ignoring the flag shows them
// grey rather than black like a dark surface.
constexpr uint8_t PLYIO_UNCOLOURED_GREY = 160;

std::string plyio_header(uint64_t count);
void plyio_vertex_encode(const plyio_vertex &v, uint8_t out[PLYIO_VERTEX_SIZE]);
void plyio_vertex_decode(const uint8_t in[PLYIO_VERTEX_SIZE], plyio_vertex *v);

// Parses the header at the start of `data`: it must be our layout exactly
// (format, one vertex element, the properties in order). Returns the header's
// length in bytes with the vertex count in *count, or -1 with the reason in
// *why. A header is at most PLYIO_MAX_HEADER bytes.
constexpr size_t PLYIO_MAX_HEADER = 4096;
long plyio_parse_header(const uint8_t *data, size_t len, uint64_t *count, std::string *why);

// Reads a whole file of our layout, at most `max_vertices` vertices. Returns 0,
// -errno when reading fails, or -EINVAL for a wrong header or a body whose size
// does not match the count (with the reason in *why).
int plyio_read(FILE *f, size_t max_vertices, std::vector<plyio_vertex> *out, std::string *why);
