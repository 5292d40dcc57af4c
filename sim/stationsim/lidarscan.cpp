// The simulated lidar's beams and distances.
#include "lidarscan.h"

#include <cmath>

// Scan x maps to head x and scan y to head z, so beam v points along (cos v, 0, sin v). The scan
// centre sits 0.05 m off the axis and 0.12 m up.
void lidarscan_default_mount(lidar_mount *m)
{
	*m = lidar_mount{{1, 0, 0, 0, 0, -1, 0, 1, 0}, 0.05, 0.12};
}

int32_t lidarscan_beam_arcsec(uint32_t idx)
{
	// The station truncates the -45 degree offset in single precision and
	// steps in whole arcseconds; the step of 0.25 degree is exactly 900.
	int32_t start = static_cast<int32_t>(-45.0f * 3600.0f);
	// 2500 * 3600 / 10000 = 900 arcsec. The last point, index 1077, is at -162000 + 969300 =
	// 807300 arcsec, which is 224.25 degrees.
	int32_t step = static_cast<int32_t>(LIDARSCAN_STEP) * 3600 / 10000;
	return start + step * static_cast<int32_t>(idx);
}

void lidarscan_ray(const lidar_mount *m, double head_deg, double beam_deg, double origin[3], double dir[3])
{
	// Same expression order as the station's computation, so that both sides
	// round alike.
	double c = std::cos(beam_deg * M_PI / 180.0);
	double s = std::sin(beam_deg * M_PI / 180.0);
	const double *p = m->p_rot;
	double x1 = p[0] * c + p[1] * s;
	double y1 = p[3] * c + p[4] * s;
	double z1 = p[6] * c + p[7] * s;
	double ch = std::cos(head_deg * M_PI / 180.0);
	double sh = std::sin(head_deg * M_PI / 180.0);
	// At head angle 0 the origin is (0, 0.05, 0.12); it turns about z with the head.
	origin[0] = -m->p_offset_hori * sh;
	origin[1] = m->p_offset_hori * ch;
	origin[2] = m->p_offset_vert;
	dir[0] = x1 * ch - y1 * sh;
	dir[1] = x1 * sh + y1 * ch;
	dir[2] = z1;
}

void lidarscan_point_at(const lidar_mount *m, double head_deg, int segm, int i, uint32_t dist_mm, double out[3])
{
	double o[3], d[3];
	// Index within the whole scan: for example, segment 2, point 3 gives 101.
	const auto idx = static_cast<uint32_t>(segm * LIDARSCAN_POINTS + i);
	lidarscan_ray(m, head_deg, lidarscan_beam_arcsec(idx) / 3600.0, o, d);
	for (int a = 0; a < 3; a++)
		out[a] = o[a] + d[a] * dist_mm / 1000.0;
}

lidar_point lidarscan_measure(const scene *sc, const lidar_mount *m, double head_deg, int32_t beam_arcsec)
{
	double o[3], d[3];
	lidarscan_ray(m, head_deg, beam_arcsec / 3600.0, o, d);
	double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
	if (len == 0.0)
		return lidar_point{0, 0};
	scene_hit h = scene_cast(sc, o, d);
	if (h.surface == SCENE_NONE)
		return lidar_point{0, 0};
	// The limits apply to the true range, h.t times the direction's length. The millimetres are
	// h.t itself, the parameter that lidarscan_point_at multiplies the direction by.
	double range = h.t * len;
	double mm = std::round(h.t * 1000.0);
	// Every rejected case reports distance 0, meaning no return. The 65535 cap keeps the value
	// within 16 bits.
	if (range < LIDARSCAN_MIN_RANGE || range > LIDARSCAN_MAX_RANGE || mm < 1.0 || mm > 65535.0)
		return lidar_point{0, 0};
	return lidar_point{static_cast<uint16_t>(mm), scene_reflectivity(h.surface)};
}

void lidarscan_segment(const scene *sc, const lidar_mount *m, double head_deg, int segm,
		       lidar_point out[LIDARSCAN_POINTS])
{
	// All points of a segment are measured at the same head angle.
	for (int i = 0; i < LIDARSCAN_POINTS; i++) {
		uint32_t idx = static_cast<uint32_t>(segm * LIDARSCAN_POINTS + i);
		out[i] = lidarscan_measure(sc, m, head_deg, lidarscan_beam_arcsec(idx));
	}
}
