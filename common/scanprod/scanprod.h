// The scan as a product: the record of a recorded point, and the finishing step
// that turns a scan's directory (points.bin, frames/) into the coloured scan.ply
// and its preview.png.
//
// The recorder writes the directory while the scan runs and calls
// scanprod_finish on its own thread afterwards; nothing here keeps state
// between calls, so several directories may be finished at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct qor_config;

// One point as the recorder stores it in points.bin: station frame in
// millimetres (as in the points stream), the lidar's attr and the head angle of
// the block the point came in.
struct scanprod_point {
	int32_t x_mm, y_mm, z_mm;
	uint32_t attr;
	int32_t head_arcsec;
};

// points.bin: fixed records of this size, little-endian, no header.
constexpr size_t SCANPROD_POINT_SIZE = 20;
void scanprod_point_encode(const scanprod_point &p, uint8_t out[SCANPROD_POINT_SIZE]);
void scanprod_point_decode(const uint8_t in[SCANPROD_POINT_SIZE], scanprod_point *p);

// The camera's mounting on the head, at head angle 0 in the station frame:
// yaw (degrees, towards +y, the head angle's sense) and pitch (degrees, up) of
// its optical axis from the head's +x, the optical centre's offset from the
// head centre in metres (x forward, y left, z up), and the horizontal field of
// view across the picture's width.
struct scanprod_camera {
	double yaw_deg, pitch_deg, x_m, y_m, z_m, hfov_deg;
};

// The mounting the configuration names (section camera; keys missing from the
// file hold the defaults, which are the simulator's camera).
scanprod_camera scanprod_camera_from_config(const qor_config &cfg);

struct scanprod_result {
	uint64_t points;      // records read from points.bin
	uint64_t coloured;    // of those, points a camera frame saw
	uint32_t frames;      // lines of frames/index.txt
	uint32_t frames_used; // frames that gave at least one point its colour
	uint32_t frames_bad;  // frames whose file is missing, corrupt or too large
};

// Reads dir/points.bin and dir/frames/index.txt with the JPEGs it names, and
// writes dir/scan.ply (binary little-endian PLY: float x y z in metres, uchar
// red green blue, uchar coloured, uint attr, float head_angle in degrees) and
// dir/preview.png (top and perspective views, camera colour where coloured, by
// height elsewhere). Memory stays bounded whatever the number of points: the
// points are streamed, a few decoded frames are cached and the preview draws a
// bounded sample. A bad frame is counted and skipped; a missing frames/ leaves
// every point uncoloured. Returns 0, or a negative errno with a clear text in
// *err (then no scan.ply or preview.png is left behind). `res` may be null.
int scanprod_finish(const char *dir, const scanprod_camera &cam, scanprod_result *res, std::string *err);
