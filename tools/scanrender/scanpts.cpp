// Point files of a scan: the viewer's text lines in, PLY out.
#include "scanpts.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// A field ends at whitespace or at the end of the line; strtod and friends
// would otherwise stop at any non-digit and leave "1.5x" half-read.
bool field_end(const char *p, const char *end)
{
	return p == end || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n';
}

const char *skip_space(const char *p, const char *end)
{
	while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
		p++;
	return p;
}

// The parsers below read from a NUL-terminated copy, so they never run past
// the line even when the caller's bytes are not terminated.
bool take_double(const char **p, const char *end, double *v)
{
	const char *s = skip_space(*p, end);
	if (s == end)
		return false;
	char *e = nullptr;
	errno = 0;
	*v = std::strtod(s, &e);
	if (e == s || errno == ERANGE || !std::isfinite(*v) || !field_end(e, end))
		return false;
	*p = e;
	return true;
}

bool take_long(const char **p, const char *end, long long lo, long long hi, long long *v)
{
	const char *s = skip_space(*p, end);
	if (s == end)
		return false;
	char *e = nullptr;
	errno = 0;
	*v = std::strtoll(s, &e, 10);
	if (e == s || errno == ERANGE || *v < lo || *v > hi || !field_end(e, end))
		return false;
	*p = e;
	return true;
}

void put_le32(uint8_t *out, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t float_bits(float f)
{
	uint32_t u;
	static_assert(sizeof(u) == sizeof(f));
	std::memcpy(&u, &f, sizeof(u));
	return u;
}

} // namespace

scanpts_line_result scanpts_parse_line(const char *line, size_t len, scan_point *pt)
{
	// Longer than any line the viewer writes by far; refusing it keeps the
	// copy below on the stack.
	char buf[256];
	if (len >= sizeof(buf))
		return SCANPTS_BAD;
	std::memcpy(buf, line, len);
	buf[len] = 0;
	const char *end = buf + std::strlen(buf); // an embedded NUL ends the line
	if (end != buf + len)
		return SCANPTS_BAD;
	const char *p = buf;
	if (skip_space(p, end) == end)
		return SCANPTS_BLANK;

	double head, x, y, z;
	long long scan, segm, idx, attr;
	if (!take_double(&p, end, &head) || !take_long(&p, end, INT32_MIN, INT32_MAX, &scan) ||
	    !take_long(&p, end, INT32_MIN, INT32_MAX, &segm) || !take_long(&p, end, INT32_MIN, INT32_MAX, &idx) ||
	    !take_double(&p, end, &x) || !take_double(&p, end, &y) || !take_double(&p, end, &z) ||
	    !take_long(&p, end, 0, UINT32_MAX, &attr))
		return SCANPTS_BAD;
	if (skip_space(p, end) != end)
		return SCANPTS_BAD;
	// The station writes an unmeasured beam as the origin; it is no point.
	if (x == 0.0 && y == 0.0 && z == 0.0)
		return SCANPTS_NO_RETURN;
	*pt = scan_point{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
			 static_cast<uint32_t>(attr)};
	return SCANPTS_POINT;
}

std::string scanpts_ply_header(size_t count, scanpts_ply_format fmt)
{
	std::string h = "ply\n";
	h += fmt == SCANPTS_PLY_ASCII ? "format ascii 1.0\n" : "format binary_little_endian 1.0\n";
	h += "comment station frame, metres; attr: the lidar's return attribute\n";
	h += "element vertex " + std::to_string(count) + "\n";
	h += "property float x\nproperty float y\nproperty float z\nproperty uint attr\nend_header\n";
	return h;
}

void scanpts_ply_vertex(const scan_point &p, uint8_t out[SCANPTS_PLY_VERTEX_SIZE])
{
	put_le32(out, float_bits(p.x));
	put_le32(out + 4, float_bits(p.y));
	put_le32(out + 8, float_bits(p.z));
	put_le32(out + 12, p.attr);
}

std::string scanpts_ply_vertex_text(const scan_point &p)
{
	char line[96];
	// Millimetre resolution is what the station measures.
	std::snprintf(line, sizeof(line), "%.3f %.3f %.3f %" PRIu32 "\n", static_cast<double>(p.x),
		      static_cast<double>(p.y), static_cast<double>(p.z), p.attr);
	return line;
}

int scanpts_read(FILE *f, size_t max_points, std::vector<scan_point> *out, scanpts_stats *st)
{
	*st = scanpts_stats{};
	char *line = nullptr;
	size_t cap = 0;
	ssize_t n;
	errno = 0;
	while ((n = ::getline(&line, &cap, f)) >= 0) {
		st->lines++;
		scan_point pt;
		switch (scanpts_parse_line(line, static_cast<size_t>(n), &pt)) {
		case SCANPTS_POINT:
			if (out->size() < max_points) {
				out->push_back(pt);
				st->points++;
			} else {
				st->over_limit++;
			}
			break;
		case SCANPTS_NO_RETURN:
			st->no_return++;
			break;
		case SCANPTS_BLANK:
			break;
		case SCANPTS_BAD:
			if (st->bad++ == 0)
				st->first_bad = st->lines;
			break;
		}
	}
	int rc = std::ferror(f) ? -(errno ? errno : EIO) : 0;
	std::free(line);
	return rc;
}

int scanpts_write_ply(FILE *f, const std::vector<scan_point> &pts, scanpts_ply_format fmt)
{
	std::string h = scanpts_ply_header(pts.size(), fmt);
	if (std::fwrite(h.data(), 1, h.size(), f) != h.size())
		return -(errno ? errno : EIO);
	for (const scan_point &p : pts) {
		if (fmt == SCANPTS_PLY_ASCII) {
			std::string t = scanpts_ply_vertex_text(p);
			if (std::fwrite(t.data(), 1, t.size(), f) != t.size())
				return -(errno ? errno : EIO);
		} else {
			uint8_t v[SCANPTS_PLY_VERTEX_SIZE];
			scanpts_ply_vertex(p, v);
			if (std::fwrite(v, 1, sizeof(v), f) != sizeof(v))
				return -(errno ? errno : EIO);
		}
	}
	return 0;
}
