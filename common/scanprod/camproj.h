// The camera model of the scan: where a station-frame point lands in the
// picture of a frame taken at a head angle (a pinhole at the camera's
// mounting), and which frame colours a point. Pure logic, no I/O.
#pragma once

#include "scanprod/scanprod.h"

#include <cstddef>

// One frame's camera in the station frame. A point p is seen at pixel
// (cx + focal * right.d / fwd.d, cy - focal * up.d / fwd.d), d = p - eye, when
// that lies inside the w x h picture and in front of the lens.
struct camproj_view {
	double eye[3];
	double right[3]; // the picture's +column direction
	double up[3];    // the picture's -row direction
	double fwd[3];   // optical axis
	double focal;    // pixels
	double cx, cy;
	int w, h;
	double view_deg; // azimuth of the optical axis, (-180, 180]
	bool bad;        // never chosen (its picture could not be decoded)
};

// The camera of a frame taken at head angle `head_deg` with a w x h picture.
// Square pixels: the vertical field of view follows from h / w.
camproj_view camproj_view_at(const scanprod_camera &cam, double head_deg, int w, int h);

// The pixel that sees p (metres). False when p is behind the camera, too close
// to the lens plane, or outside the picture.
bool camproj_project(const camproj_view &v, const double p[3], int *px, int *py);

// Angle from a to b in degrees, folded into [0, 180].
double camproj_angle_between(double a_deg, double b_deg);

// The frame that colours p: of the frames whose picture contains p, the one
// whose optical axis is closest in azimuth to p's own direction from the axis.
// `views` must be sorted by view_deg. Frames further than `limit_deg` from p's
// direction are not tried (see camproj_search_limit). Returns the index and
// the pixel, or -1 when no frame sees p.
int camproj_choose(const camproj_view *views, size_t n, const double p[3], double limit_deg, int *px, int *py);

// How far in azimuth a frame may look away from a point and still see it: half
// the field of view, the pitch (a tilted camera sees sideways points near the
// top of its picture) and room for the parallax of an off-axis lens.
double camproj_search_limit(const scanprod_camera &cam);
