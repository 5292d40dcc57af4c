// The simulated lidar's measurement: scan layout (segments, points, beam
// angles) and the distances it measures in the scene for a given head angle.
//
// The beam geometry is the exact inverse of the station's point computation:
// a point measured at distance r along beam angle v with head angle h is
// rotation_z(h) * (p_rot * (r cos v, r sin v, 0) + (0, hori, vert)), so the
// station, applying the same mounting calibration, puts it back on the surface
// it came from. Pure logic.
#pragma once

#include "scene.h"

#include <cstdint>

// Mounting of the lidar on the head: rotation from the scan plane to the head
// frame (row-major) and offsets of the scan centre from the axis, metres.
struct lidar_mount {
	double p_rot[9];
	double p_offset_hori;
	double p_offset_vert;
};

constexpr int LIDARSCAN_SEGMS = 22;       // segments (frames) per scan
constexpr int LIDARSCAN_POINTS = 49;      // points per segment
constexpr uint16_t LIDARSCAN_STEP = 2500; // angular step, 1/10000 degree (0.25 degree)
constexpr double LIDARSCAN_MIN_RANGE = 0.05;
constexpr double LIDARSCAN_MAX_RANGE = 60.0; // metres; farther gives no return

struct lidar_point {
	uint16_t dist_mm; // 0 = no return
	uint16_t attr;    // reflectivity of the surface hit
};

// Scan plane vertical through the axis: beam 0 degrees looks along the head's
// +x, 90 degrees straight up; the 90-degree blind sector points down.
void lidarscan_default_mount(lidar_mount *m);
// Beam angle of point `idx` of a scan in arcseconds, computed exactly as the
// station derives it from the frame's step word and first-point index.
int32_t lidarscan_beam_arcsec(uint32_t idx);
// The beam's ray in the station frame: origin (metres) and direction, whose
// parameter is the measured distance in metres.
void lidarscan_ray(const lidar_mount *m, double head_deg, double beam_deg, double origin[3], double dir[3]);
lidar_point lidarscan_measure(const scene *sc, const lidar_mount *m, double head_deg, int32_t beam_arcsec);
// The points of segment `segm` (0 .. LIDARSCAN_SEGMS-1) for one head angle.
void lidarscan_segment(const scene *sc, const lidar_mount *m, double head_deg, int segm,
		       lidar_point out[LIDARSCAN_POINTS]);
// Where point `i` of segment `segm` lies in the station frame (metres), for a return of
// dist_mm: what a consumer of the points stream reconstructs, before its rounding.
void lidarscan_point_at(const lidar_mount *m, double head_deg, int segm, int i, uint32_t dist_mm, double out[3]);
