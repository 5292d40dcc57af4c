// The picture of a scan: a top view and a perspective view of the points side
// by side, coloured by height, by attr or by the camera's colour. Pure logic:
// points in, pixels out; the caller writes the file.
#pragma once

#include <cstdint>
#include <vector>

// One measured point: station frame, metres; the camera's colour when a frame
// saw it.
struct scan_point {
	float x;
	float y;
	float z;
	uint32_t attr;
	uint8_t rgb[3] = {0, 0, 0};
	bool coloured = false;
};

struct rgb_image {
	int w = 0;
	int h = 0;
	std::vector<uint8_t> px; // w * h * 3, rows top to bottom
};

// By camera: a point's own colour where the camera saw it, by height elsewhere.
enum scanimg_colour { SCANIMG_BY_HEIGHT, SCANIMG_BY_ATTR, SCANIMG_BY_CAMERA };

struct scanimg_opts {
	int width = 1600; // both panels together
	int height = 800;
	scanimg_colour colour = SCANIMG_BY_HEIGHT;
	// Share of the height range left out at the top. Seen from above, the
	// ceiling of a room would hide everything under it.
	double cut_top = 0.1;
	// Points the drawn ones are a sample of, for the caption; 0: all are drawn.
	uint64_t total_points = 0;
};

// Extent of the bulk of the points: per axis the 0.5 and 99.5 percentiles, so
// that a few stray far returns do not shrink the picture to a dot. All zero
// for no points.
struct scanimg_bounds {
	double lo[3];
	double hi[3];
};
scanimg_bounds scanimg_bounds_of(const std::vector<scan_point> &pts);

// Orthographic view from above, +x to the right and +y up in the picture:
// pixel u = u0 + scale * x, v = v0 - scale * y.
struct scanimg_top {
	double scale;
	double u0;
	double v0;
};
// Fits the x-y extent of `b` into the panel (x0, y0, w, h) less `margin`
// pixels on every side, centred, keeping the aspect ratio.
scanimg_top scanimg_fit_top(const scanimg_bounds &b, int x0, int y0, int w, int h, int margin);

// A pinhole camera: pixel = (cx + focal * right.d / fwd.d, cy - focal * up.d / fwd.d)
// with d the vector from the eye to the point.
struct scanimg_camera {
	double eye[3];
	double right[3];
	double up[3];
	double fwd[3];
	double focal; // pixels
	double cx;
	double cy;
};
// A camera at `eye` looking at `target` with world +z up, `fov_deg` the
// field of view across the narrower side of a panel (x0, y0, w, h). `eye` and `target`
// must differ and not lie on one vertical line.
scanimg_camera scanimg_look_at(const double eye[3], const double target[3], double fov_deg, int x0, int y0, int w,
			       int h);
// Projects p; false when it lies behind the camera or too close to its plane.
// *depth is the distance along the view axis.
bool scanimg_project(const scanimg_camera &cam, const double p[3], double *u, double *v, double *depth);
// The camera of the perspective panel: above and outside the bounds, looking
// at their centre from the south-west, the whole box in view.
scanimg_camera scanimg_view_camera(const scanimg_bounds &b, int x0, int y0, int w, int h);

// Colour ramp from blue (t = 0) through cyan, green and yellow to red (t = 1);
// t is clamped.
void scanimg_ramp(double t, uint8_t rgb[3]);

// Draws both panels with their captions. An empty cloud gives the captions
// on the background.
void scanimg_render(const std::vector<scan_point> &pts, const scanimg_opts &opts, rgb_image *img);
