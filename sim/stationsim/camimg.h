// The head camera's picture: the room rendered from the head's pose, with a
// heading bar along the top, encoded as JPEG.
//
// Pure logic (no clock, no I/O); the JPEG goes to a caller-owned buffer.
#pragma once

#include "scene.h"

#include <cstdint>
#include <vector>

constexpr int CAMIMG_MAX_W = 3840;
constexpr int CAMIMG_MAX_H = 2160;

// The camera's mounting on the head, at head angle 0, as the station's
// configuration states it (section camera): its optical axis yawed (towards
// +y) and pitched (up) from the head's +x, in degrees, the lens's offset from
// the head centre in metres, the horizontal field of view. The default is on
// the axis looking along +x.
struct camimg_mount {
	double yaw_deg = 0.0;
	double pitch_deg = 0.0;
	double x_m = 0.0;
	double y_m = 0.0;
	double z_m = 0.0;
	double hfov_deg = 70.0;
};

// Renders `w` x `h` RGB pixels (3 bytes each, rows top to bottom) as seen by
// the camera mounted as `m` on the head at `head_deg`: a pinhole with square
// pixels, picture right is the axis's right-hand side, up is up. Large frames
// are ray-cast on a coarser grid to keep the cost of a frame bounded.
void camimg_render(const scene *sc, double head_deg, const camimg_mount &m, int w, int h, uint8_t *rgb);
// The colours the render can give `surface` at distance `dist` metres from the
// lens: the surface's colour under its pattern and the fall-off with distance,
// each channel between lo and hi. For checks of colour taken from a picture.
void camimg_shade_bounds(int surface, double dist, double lo[3], double hi[3]);
// Rows at the top that the heading bar covers in a picture `h` high.
int camimg_bar_rows(int h);
// JPEG of an RGB picture; returns 0, or -1 when encoding fails.
int camimg_jpeg(const uint8_t *rgb, int w, int h, int quality, std::vector<uint8_t> *out);
