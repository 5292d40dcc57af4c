// The simulated room and its ray-cast.
#include "scene.h"

#include <cmath>
#include <limits>

void scene_default(scene *sc)
{
	// A 10 m x 8 m room, 3 m high, with the station off-centre so that no two
	// walls are at the same distance and the picture has a clear orientation.
	*sc = scene{{-4.0, -3.0, -1.5}, {6.0, 5.0, 1.5}, {}, 0};
	sc->box[sc->nbox++] = scene_box{{2.0, -2.0, -1.5}, {3.0, -1.0, -0.5}, SCENE_CRATE};
	sc->box[sc->nbox++] = scene_box{{-2.6, 2.0, -1.5}, {-2.2, 2.4, 1.5}, SCENE_PILLAR};
	sc->box[sc->nbox++] = scene_box{{4.5, 3.0, -1.5}, {6.0, 4.2, 0.5}, SCENE_CABINET};
}

// Entry parameter of the ray into a solid box, or infinity when it misses or
// starts inside.
static double box_entry(const scene_box &b, const double o[3], const double d[3])
{
	double tmin = -std::numeric_limits<double>::infinity();
	double tmax = std::numeric_limits<double>::infinity();
	for (int a = 0; a < 3; a++) {
		if (d[a] == 0.0) {
			if (o[a] < b.lo[a] || o[a] > b.hi[a])
				return std::numeric_limits<double>::infinity();
			continue;
		}
		double t1 = (b.lo[a] - o[a]) / d[a];
		double t2 = (b.hi[a] - o[a]) / d[a];
		if (t1 > t2)
			std::swap(t1, t2);
		if (t1 > tmin)
			tmin = t1;
		if (t2 < tmax)
			tmax = t2;
	}
	if (tmin > tmax || tmin <= 0.0)
		return std::numeric_limits<double>::infinity();
	return tmin;
}

scene_hit scene_cast(const scene *sc, const double origin[3], const double dir[3])
{
	scene_hit hit{std::numeric_limits<double>::infinity(), SCENE_NONE};
	for (int a = 0; a < 3; a++)
		if (origin[a] <= sc->room_lo[a] || origin[a] >= sc->room_hi[a])
			return scene_hit{0.0, SCENE_NONE};
	static const int lo_face[3] = {SCENE_WALL_XNEG, SCENE_WALL_YNEG, SCENE_FLOOR};
	static const int hi_face[3] = {SCENE_WALL_XPOS, SCENE_WALL_YPOS, SCENE_CEILING};
	for (int a = 0; a < 3; a++) {
		if (dir[a] == 0.0)
			continue;
		bool up = dir[a] > 0;
		double t = ((up ? sc->room_hi[a] : sc->room_lo[a]) - origin[a]) / dir[a];
		if (t < hit.t)
			hit = scene_hit{t, up ? hi_face[a] : lo_face[a]};
	}
	for (int i = 0; i < sc->nbox; i++) {
		double t = box_entry(sc->box[i], origin, dir);
		if (t < hit.t)
			hit = scene_hit{t, sc->box[i].surface};
	}
	if (hit.surface == SCENE_NONE)
		hit.t = 0.0;
	return hit;
}

uint16_t scene_reflectivity(int surface)
{
	// Distinct per surface, so that a point tells which surface it came from.
	static const uint16_t refl[SCENE_SURFACES] = {40, 60, 80, 90, 100, 110, 200, 220, 240};
	return surface >= 0 && surface < SCENE_SURFACES ? refl[surface] : 0;
}

const char *scene_surface_name(int surface)
{
	static const char *const names[SCENE_SURFACES] = {
		"floor", "ceiling", "wall x-", "wall x+", "wall y-", "wall y+", "crate", "pillar", "cabinet"};
	return surface >= 0 && surface < SCENE_SURFACES ? names[surface] : "none";
}
