// The head camera's picture.
#include "camimg.h"

#include <stb_image_write.h>

#include <algorithm>
#include <cmath>

namespace {

struct rgb3 {
	double r, g, b;
};

// The base colour of each surface index, 0..255 per channel, before the pattern and distance
// fall-off are applied.
const rgb3 BASE[SCENE_SURFACES] = {
	{150, 120, 90}, {230, 230, 220}, {180, 60, 60}, {60, 160, 60},
	{60, 90, 190}, {200, 180, 60}, {140, 90, 40}, {120, 120, 130}, {90, 60, 140}};
// The darker squares of the floor's tiles and the walls' metre bands.
constexpr double FLOOR_DARK = 0.7;
constexpr double WALL_DARK = 0.8;

double falloff(double dist)
{
	// Brightness factor at dist metres: 1 at the lens, 0.625 at 10 m.
	return 1.0 / (1.0 + 0.06 * dist);
}

rgb3 shade(int surface, const double p[3], double dist)
{
	// A surface index outside the table is drawn black.
	if (surface < 0 || surface >= SCENE_SURFACES)
		return rgb3{0, 0, 0};
	rgb3 c = BASE[surface];
	double k = 1.0;
	if (surface == SCENE_FLOOR) {
		// Half-metre tiles: the floor shows motion even where walls look alike.
		long tx = std::lround(std::floor(p[0] * 2.0)), ty = std::lround(std::floor(p[1] * 2.0));
		// A checkerboard by the parity of the tile indices: at (0.3, 0.7), tx = 0 and ty = 1, so
		// the tile is dark.
		k = ((tx + ty) & 1) ? FLOOR_DARK : 1.0;
	} else if (surface >= SCENE_WALL_XNEG && surface <= SCENE_WALL_YPOS) {
		// Walls up to SCENE_WALL_XPOS are banded along y and the others along x, in one-metre
		// bands.
		double along = surface <= SCENE_WALL_XPOS ? p[1] : p[0];
		k = (std::lround(std::floor(along)) & 1) ? WALL_DARK : 1.0;
	}
	k *= falloff(dist);
	return rgb3{c.r * k, c.g * k, c.b * k};
}

uint8_t clamp8(double v)
{
	// Clamps to 0..255; the cast then truncates any fraction.
	return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

void stb_sink(void *ctx, void *data, int size)
{
	auto *out = static_cast<std::vector<uint8_t> *>(ctx);
	auto *p = static_cast<uint8_t *>(data);
	out->insert(out->end(), p, p + size);
}

} // namespace

void camimg_render(const scene *sc, double head_deg, const camimg_mount &m, int w, int h, uint8_t *rgb)
{
	const double ch = std::cos(head_deg * M_PI / 180.0), sh = std::sin(head_deg * M_PI / 180.0);
	const double cy = std::cos(m.yaw_deg * M_PI / 180.0), sy = std::sin(m.yaw_deg * M_PI / 180.0);
	const double cp = std::cos(m.pitch_deg * M_PI / 180.0), sp = std::sin(m.pitch_deg * M_PI / 180.0);
	const double tanh2 = std::tan(m.hfov_deg * M_PI / 360.0);
	// The lens and its axes in the head's frame, then turned with the head.
	const double head_fwd[3] = {cp * cy, cp * sy, sp};
	const double head_right[3] = {sy, -cy, 0.0};
	const double head_up[3] = {-sp * cy, -sp * sy, cp};
	const double head_eye[3] = {m.x_m, m.y_m, m.z_m};
	double fwd[3], right[3], up[3], origin[3];
	const double *in[4] = {head_fwd, head_right, head_up, head_eye};
	double *out[4] = {fwd, right, up, origin};
	// Turns each vector and the lens offset about the vertical axis by the head angle; heights
	// stay unchanged.
	for (int i = 0; i < 4; i++) {
		out[i][0] = in[i][0] * ch - in[i][1] * sh;
		out[i][1] = in[i][0] * sh + in[i][1] * ch;
		out[i][2] = in[i][2];
	}
	// About 20000 rays per frame whatever the size.
	int cell = std::max(1, static_cast<int>(std::ceil(std::sqrt(w * static_cast<double>(h) / 20000.0))));
	for (int y0 = 0; y0 < h; y0 += cell) {
		for (int x0 = 0; x0 < w; x0 += cell) {
			// Both offsets divide by half the width, so pixels are square and the picture's right
			// edge lies at tan(hfov/2).
			double u = (x0 + cell * 0.5 - w * 0.5) / (w * 0.5) * tanh2;
			double v = (h * 0.5 - y0 - cell * 0.5) / (w * 0.5) * tanh2;
			double d[3];
			for (int a = 0; a < 3; a++)
				d[a] = fwd[a] + u * right[a] + v * up[a];
			scene_hit hit = scene_cast(sc, origin, d);
			double p[3] = {origin[0] + d[0] * hit.t, origin[1] + d[1] * hit.t, origin[2] + d[2] * hit.t};
			// d is not unit length, so the distance scales the ray parameter by the length of d.
			double len = hit.t * std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
			rgb3 c = shade(hit.surface, p, len);
			// Blocks at the right and bottom edges are clipped to the picture.
			for (int y = y0; y < std::min(h, y0 + cell); y++) {
				uint8_t *row = rgb + (static_cast<size_t>(y) * w) * 3;
				for (int x = x0; x < std::min(w, x0 + cell); x++) {
					row[3 * x] = clamp8(c.r);
					row[3 * x + 1] = clamp8(c.g);
					row[3 * x + 2] = clamp8(c.b);
				}
			}
		}
	}
	// Heading bar: a marker at the head's angle on a -180..180 scale.
	int bar = camimg_bar_rows(h);
	// Maps -180..180 onto 0..w: head 0 puts the marker at w/2, and head -90 puts it at w/4.
	double a = std::fmod(head_deg + 180.0, 360.0);
	if (a < 0)
		a += 360.0;
	int mx = static_cast<int>(a / 360.0 * w);
	// Marker half-width: 12 pixels at w = 1920, and at least 1.
	int half = std::max(1, w / 160);
	for (int y = 0; y < std::min(bar, h); y++) {
		uint8_t *row = rgb + (static_cast<size_t>(y) * w) * 3;
		for (int x = 0; x < w; x++) {
			uint8_t c = std::abs(x - mx) <= half ? 255 : 20;
			row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = c;
		}
	}
}

int camimg_bar_rows(int h)
{
	// h/40 rows, at least 2 and never more than h: 27 rows at h = 1080, and 1 row at h = 1.
	return std::min(h, std::max(2, h / 40));
}

void camimg_shade_bounds(int surface, double dist, double lo[3], double hi[3])
{
	rgb3 c = surface >= 0 && surface < SCENE_SURFACES ? BASE[surface] : rgb3{0, 0, 0};
	double dark = surface == SCENE_FLOOR ? FLOOR_DARK
		      : surface >= SCENE_WALL_XNEG && surface <= SCENE_WALL_YPOS ? WALL_DARK
										   : 1.0;
	const double base[3] = {c.r, c.g, c.b};
	for (int a = 0; a < 3; a++) {
		// lo takes the darker pattern square and hi the plain one; surfaces without a pattern get
		// lo equal to hi.
		lo[a] = base[a] * dark * falloff(dist);
		hi[a] = base[a] * falloff(dist);
	}
}

int camimg_jpeg(const uint8_t *rgb, int w, int h, int quality, std::vector<uint8_t> *out)
{
	// out is cleared first, so every failure returns -1 with out empty.
	out->clear();
	if (w <= 0 || h <= 0 || w > CAMIMG_MAX_W || h > CAMIMG_MAX_H)
		return -1;
	if (!stbi_write_jpg_to_func(stb_sink, out, w, h, 3, rgb, quality))
		return -1;
	return out->empty() ? -1 : 0;
}
