// The simulated room: a closed box (floor, ceiling, four walls) with a few
// solid boxes standing in it, and a ray-cast against it.
//
// Coordinates are metres in the station frame: the head's rotation axis is the
// z axis, z = 0 is the height of the head's centre, and the head's angle 0
// looks along +x. Pure logic, shared by the lidar and the camera.
#pragma once

#include <cstdint>

enum scene_surface {
	SCENE_FLOOR = 0,
	SCENE_CEILING,
	SCENE_WALL_XNEG,
	SCENE_WALL_XPOS,
	SCENE_WALL_YNEG,
	SCENE_WALL_YPOS,
	SCENE_CRATE,
	SCENE_PILLAR,
	SCENE_CABINET,
	SCENE_SURFACES,
	SCENE_NONE = -1,
};

struct scene_box {
	double lo[3];
	double hi[3];
	int surface;
};

constexpr int SCENE_MAX_BOXES = 8;

struct scene {
	double room_lo[3]; // inner faces of the room: floor, walls
	double room_hi[3];
	scene_box box[SCENE_MAX_BOXES];
	int nbox;
};

struct scene_hit {
	double t;    // ray parameter of the hit: origin + t * dir
	int surface; // scene_surface, SCENE_NONE for no hit
};

// The standard room (sizes in the file's comment and the tool's report).
void scene_default(scene *sc);
// First surface hit by the ray origin + t * dir, t > 0. `dir` need not be unit
// length. A ray from outside the room hits nothing; a box that contains the
// origin is ignored (the instrument would be inside it).
scene_hit scene_cast(const scene *sc, const double origin[3], const double dir[3]);
// The surface's reflectivity as the lidar reports it in a point's second word.
uint16_t scene_reflectivity(int surface);
const char *scene_surface_name(int surface);
