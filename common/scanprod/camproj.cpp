// Pinhole projection and the choice of frame for a point.
#include "scanprod/camproj.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double DEG = M_PI / 180.0;
// Points closer than this to the lens plane are not projected: the division
// would blow up and no real lens focuses there.
constexpr double MIN_DEPTH_M = 0.01;

double dot(const double a[3], const double b[3])
{
	return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Rotation about the vertical axis by the head angle.
void rot_z(double c, double s, const double in[3], double out[3])
{
	out[0] = in[0] * c - in[1] * s;
	out[1] = in[0] * s + in[1] * c;
	out[2] = in[2];
}

double azimuth_deg(double x, double y)
{
	double a = std::atan2(y, x) / DEG;
	return a <= -180.0 ? a + 360.0 : a;
}

} // namespace

camproj_view camproj_view_at(const scanprod_camera &cam, double head_deg, int w, int h)
{
	camproj_view v{};
	const double cy = std::cos(cam.yaw_deg * DEG), sy = std::sin(cam.yaw_deg * DEG);
	const double cp = std::cos(cam.pitch_deg * DEG), sp = std::sin(cam.pitch_deg * DEG);
	// In the head's frame: the axis yawed and pitched from +x, the picture's
	// right is the axis's right-hand side in the horizontal plane, up follows.
	const double fwd[3] = {cp * cy, cp * sy, sp};
	const double right[3] = {sy, -cy, 0.0};
	const double up[3] = {-sp * cy, -sp * sy, cp};
	const double off[3] = {cam.x_m, cam.y_m, cam.z_m};
	const double ch = std::cos(head_deg * DEG), sh = std::sin(head_deg * DEG);
	rot_z(ch, sh, fwd, v.fwd);
	rot_z(ch, sh, right, v.right);
	rot_z(ch, sh, up, v.up);
	rot_z(ch, sh, off, v.eye);
	v.w = w;
	v.h = h;
	v.focal = w * 0.5 / std::tan(cam.hfov_deg * DEG * 0.5);
	v.cx = w * 0.5;
	v.cy = h * 0.5;
	v.view_deg = azimuth_deg(v.fwd[0], v.fwd[1]);
	v.bad = false;
	return v;
}

bool camproj_project(const camproj_view &v, const double p[3], int *px, int *py)
{
	const double d[3] = {p[0] - v.eye[0], p[1] - v.eye[1], p[2] - v.eye[2]};
	double depth = dot(d, v.fwd);
	if (!(depth > MIN_DEPTH_M))
		return false;
	double u = v.cx + v.focal * dot(d, v.right) / depth;
	double r = v.cy - v.focal * dot(d, v.up) / depth;
	// Compared as doubles first: a far-off value must not overflow the int.
	if (!(u >= 0.0 && u < v.w && r >= 0.0 && r < v.h))
		return false;
	*px = std::min(static_cast<int>(u), v.w - 1);
	*py = std::min(static_cast<int>(r), v.h - 1);
	return true;
}

double camproj_angle_between(double a_deg, double b_deg)
{
	double d = std::fmod(std::fabs(a_deg - b_deg), 360.0);
	return d > 180.0 ? 360.0 - d : d;
}

int camproj_choose(const camproj_view *views, size_t n, const double p[3], double limit_deg, int *px, int *py)
{
	if (n == 0 || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
		return -1;
	const double dir = azimuth_deg(p[0], p[1]);
	// Walk outwards from p's direction on the circle of view angles, always
	// taking the nearer of the two next candidates, until one sees p.
	size_t hi = static_cast<size_t>(
		std::lower_bound(views, views + n, dir, [](const camproj_view &v, double a) { return v.view_deg < a; }) -
		views);
	size_t lo = hi + n - 1; // the one before, modulo n
	for (size_t tried = 0; tried < n; tried++) {
		size_t a = lo % n, b = hi % n;
		double da = camproj_angle_between(views[a].view_deg, dir);
		double db = camproj_angle_between(views[b].view_deg, dir);
		size_t pick;
		if (da <= db) {
			pick = a;
			lo += n - 1;
		} else {
			pick = b;
			hi++;
		}
		if (std::min(da, db) > limit_deg)
			return -1;
		if (!views[pick].bad && camproj_project(views[pick], p, px, py))
			return static_cast<int>(pick);
	}
	return -1;
}

double camproj_search_limit(const scanprod_camera &cam)
{
	return std::min(180.0, cam.hfov_deg * 0.5 + std::fabs(cam.pitch_deg) + 45.0);
}
