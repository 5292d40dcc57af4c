// PLY header and vertex codec of the scan file.
#include "scanprod/plyio.h"

#include "base/byteio.h"

#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <sstream>

namespace {

// Property lines in file order; the vertex codec below follows them.
const char *const k_props[] = {
	"property float x",	"property float y",	"property float z",
	"property uchar red",	"property uchar green", "property uchar blue",
	"property uchar coloured", "property uint attr", "property float head_angle",
};

// Stores the float's exact bit pattern through le_put32, the same path attr takes, so x, y, z and
// head_deg come back bit for bit through get_f32.
void put_f32(uint8_t *p, float v)
{
	le_put32(p, std::bit_cast<uint32_t>(v));
}

float get_f32(const uint8_t *p)
{
	return std::bit_cast<float>(le_get32(p));
}

} // namespace

std::string plyio_header(uint64_t count)
{
	std::string h = "ply\nformat binary_little_endian 1.0\ncomment station scan, colour from the camera\n";
	h += "element vertex " + std::to_string(count) + "\n";
	for (const char *p : k_props)
		h += std::string(p) + "\n";
	return h + "end_header\n";
}

// Record layout, 24 bytes: x, y, z at offsets 0, 4, 8; red, green, blue, coloured at 12 to 15;
// attr at 16; head_deg at 20, in k_props order. plyio_vertex_decode reads the same offsets, so a
// change here must be made there and in k_props too.
void plyio_vertex_encode(const plyio_vertex &v, uint8_t out[PLYIO_VERTEX_SIZE])
{
	put_f32(out, v.x);
	put_f32(out + 4, v.y);
	put_f32(out + 8, v.z);
	out[12] = v.red;
	out[13] = v.green;
	out[14] = v.blue;
	out[15] = v.coloured;
	le_put32(out + 16, v.attr);
	put_f32(out + 20, v.head_deg);
}

void plyio_vertex_decode(const uint8_t in[PLYIO_VERTEX_SIZE], plyio_vertex *v)
{
	v->x = get_f32(in);
	v->y = get_f32(in + 4);
	v->z = get_f32(in + 8);
	v->red = in[12];
	v->green = in[13];
	v->blue = in[14];
	v->coloured = in[15];
	v->attr = le_get32(in + 16);
	v->head_deg = get_f32(in + 20);
}

long plyio_parse_header(const uint8_t *data, size_t len, uint64_t *count, std::string *why)
{
	static const char END[] = "end_header\n";
	// Only the first PLYIO_MAX_HEADER bytes are searched, so a longer header is refused instead of
	// being scanned to the end of the data.
	std::string_view all(reinterpret_cast<const char *>(data), std::min(len, PLYIO_MAX_HEADER));
	size_t end = all.find(END);
	if (end == std::string_view::npos) {
		*why = "no end_header within the first " + std::to_string(PLYIO_MAX_HEADER) + " bytes";
		return -1;
	}
	std::istringstream in(std::string(all.substr(0, end)));
	std::string line;
	size_t prop = 0;
	bool have_count = false;
	for (int n = 0; std::getline(in, line); n++) {
		if (n == 0) {
			if (line != "ply") {
				*why = "not a PLY file";
				return -1;
			}
		} else if (n == 1) {
			if (line != "format binary_little_endian 1.0") {
				*why = "format is not binary_little_endian 1.0: " + line;
				return -1;
			}
		} else if (line.rfind("comment ", 0) == 0 || line == "comment") {
			continue;
		} else if (line.rfind("element vertex ", 0) == 0 && !have_count && prop == 0) {
			const char *s = line.c_str() + 15;
			char *e = nullptr;
			errno = 0;
			uintmax_t c = strtoumax(s, &e, 10);
			// The digit test refuses a sign or leading space that strtoumax would accept, *e
			// refuses trailing text, and errno a count too large for uintmax_t.
			if (*s < '0' || *s > '9' || *e || errno) {
				*why = "bad vertex count: " + line;
				return -1;
			}
			*count = c;
			have_count = true;
		} else if (have_count && prop < std::size(k_props) && line == k_props[prop]) {
			prop++;
		} else {
			*why = "unexpected header line: " + line;
			return -1;
		}
	}
	if (!have_count || prop != std::size(k_props)) {
		*why = "vertex element or properties missing";
		return -1;
	}
	// sizeof END counts the terminating zero: a marker found at offset 300 gives 300 + 11 = 311,
	// the first vertex byte.
	return static_cast<long>(end + sizeof END - 1);
}

int plyio_read(FILE *f, size_t max_vertices, std::vector<plyio_vertex> *out, std::string *why)
{
	out->clear();
	uint8_t head[PLYIO_MAX_HEADER];
	size_t got = fread(head, 1, sizeof head, f);
	if (ferror(f))
		return -EIO;
	uint64_t count = 0;
	long hlen = plyio_parse_header(head, got, &count, why);
	if (hlen < 0)
		return -EINVAL;
	// Checked before reserve, so a header claiming a huge count takes no memory.
	if (count > max_vertices) {
		*why = "more than " + std::to_string(max_vertices) + " vertices";
		return -EFBIG;
	}
	// The header came from one block read that may have gone past it, so the file is repositioned
	// to the first vertex; f must be seekable.
	if (fseek(f, hlen, SEEK_SET) != 0)
		return -errno;
	out->reserve(static_cast<size_t>(count));
	uint8_t rec[PLYIO_VERTEX_SIZE];
	for (uint64_t i = 0; i < count; i++) {
		if (fread(rec, 1, sizeof rec, f) != sizeof rec) {
			*why = "body ends after " + std::to_string(i) + " of " + std::to_string(count) + " vertices";
			return ferror(f) ? -EIO : -EINVAL;
		}
		plyio_vertex v;
		plyio_vertex_decode(rec, &v);
		out->push_back(v);
	}
	// The body must end exactly after count records; a single extra byte is refused.
	if (fgetc(f) != EOF) {
		*why = "bytes after the last vertex";
		return -EINVAL;
	}
	return 0;
}
