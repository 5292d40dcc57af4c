// The head camera's picture.
#include "camimg.h"

#include <stb_image_write.h>

#include <algorithm>
#include <cmath>

namespace {

struct rgb3 {
	double r, g, b;
};

rgb3 shade(int surface, const double p[3], double dist)
{
	static const rgb3 base[SCENE_SURFACES] = {
		{150, 120, 90}, {230, 230, 220}, {180, 60, 60}, {60, 160, 60},
		{60, 90, 190}, {200, 180, 60}, {140, 90, 40}, {120, 120, 130}, {90, 60, 140}};
	if (surface < 0 || surface >= SCENE_SURFACES)
		return rgb3{0, 0, 0};
	rgb3 c = base[surface];
	double k = 1.0;
	if (surface == SCENE_FLOOR) {
		// Half-metre tiles: the floor shows motion even where walls look alike.
		long tx = std::lround(std::floor(p[0] * 2.0)), ty = std::lround(std::floor(p[1] * 2.0));
		k = ((tx + ty) & 1) ? 0.7 : 1.0;
	} else if (surface >= SCENE_WALL_XNEG && surface <= SCENE_WALL_YPOS) {
		double along = surface <= SCENE_WALL_XPOS ? p[1] : p[0];
		k = (std::lround(std::floor(along)) & 1) ? 0.8 : 1.0;
	}
	k /= 1.0 + 0.06 * dist;
	return rgb3{c.r * k, c.g * k, c.b * k};
}

uint8_t clamp8(double v)
{
	return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

void stb_sink(void *ctx, void *data, int size)
{
	auto *out = static_cast<std::vector<uint8_t> *>(ctx);
	auto *p = static_cast<uint8_t *>(data);
	out->insert(out->end(), p, p + size);
}

} // namespace

void camimg_render(const scene *sc, double head_deg, int w, int h, uint8_t *rgb)
{
	const double ch = std::cos(head_deg * M_PI / 180.0), sh = std::sin(head_deg * M_PI / 180.0);
	const double tanh2 = std::tan(CAMIMG_HFOV_DEG * M_PI / 360.0);
	// About 20000 rays per frame whatever the size.
	int cell = std::max(1, static_cast<int>(std::ceil(std::sqrt(w * static_cast<double>(h) / 20000.0))));
	const double origin[3] = {0.0, 0.0, 0.0};
	for (int y0 = 0; y0 < h; y0 += cell) {
		for (int x0 = 0; x0 < w; x0 += cell) {
			double u = (x0 + cell * 0.5 - w * 0.5) / (w * 0.5) * tanh2;
			double v = (h * 0.5 - y0 - cell * 0.5) / (w * 0.5) * tanh2;
			// Image right is the head's -y, image up is +z.
			double d[3] = {ch + u * sh, sh - u * ch, v};
			scene_hit hit = scene_cast(sc, origin, d);
			double p[3] = {d[0] * hit.t, d[1] * hit.t, d[2] * hit.t};
			double len = hit.t * std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
			rgb3 c = shade(hit.surface, p, len);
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
	int bar = std::max(2, h / 40);
	double a = std::fmod(head_deg + 180.0, 360.0);
	if (a < 0)
		a += 360.0;
	int mx = static_cast<int>(a / 360.0 * w);
	int half = std::max(1, w / 160);
	for (int y = 0; y < std::min(bar, h); y++) {
		uint8_t *row = rgb + (static_cast<size_t>(y) * w) * 3;
		for (int x = 0; x < w; x++) {
			uint8_t c = std::abs(x - mx) <= half ? 255 : 20;
			row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = c;
		}
	}
}

int camimg_jpeg(const uint8_t *rgb, int w, int h, int quality, std::vector<uint8_t> *out)
{
	out->clear();
	if (w <= 0 || h <= 0 || w > CAMIMG_MAX_W || h > CAMIMG_MAX_H)
		return -1;
	if (!stbi_write_jpg_to_func(stb_sink, out, w, h, 3, rgb, quality))
		return -1;
	return out->empty() ? -1 : 0;
}
