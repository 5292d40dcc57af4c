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
constexpr double CAMIMG_HFOV_DEG = 70.0;

// Renders `w` x `h` RGB pixels (3 bytes each, rows top to bottom) as seen by a
// camera on the axis looking along the head's +x at `head_deg`. Large frames
// are ray-cast on a coarser grid to keep the cost of a frame bounded.
void camimg_render(const scene *sc, double head_deg, int w, int h, uint8_t *rgb);
// JPEG of an RGB picture; returns 0, or -1 when encoding fails.
int camimg_jpeg(const uint8_t *rgb, int w, int h, int quality, std::vector<uint8_t> *out);
