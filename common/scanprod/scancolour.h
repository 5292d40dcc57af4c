// Colouring points from the camera frames of a scan: the frames' cameras
// sorted by view angle, a small cache of decoded pictures, and the colour of
// one point at a time. Frame bytes come through a loader, so the step itself
// touches no file: the finishing step reads them from disk, tests and the
// fuzzer hand them over from memory.
//
// Lifecycle: scancolour_init, any number of scancolour_point, then the
// context is simply destroyed. One context belongs to one thread.
#pragma once

#include "scanprod/camproj.h"
#include "scanprod/jpegdec.h"
#include "scanprod/scanprod.h"

#include <cstdint>
#include <functional>
#include <list>
#include <vector>

// Frames decoded at once. Points arrive in the order of the head's turn, so
// consecutive points use the same one or two frames; a few more cover the
// points that reach back or ahead.
constexpr size_t SCANCOLOUR_CACHE_FRAMES = 4;

struct scancolour_frame {
	uint32_t id;	 // the loader's handle of the frame
	double head_deg; // head angle of the frame's instant
};

// Fills *bytes with frame `id`'s JPEG. Returns 0 or a negative errno; a frame
// that fails to load counts as bad.
using scancolour_loader = std::function<int(uint32_t id, std::vector<uint8_t> *bytes)>;

struct scancolour_ctx {
	scanprod_camera cam{};
	double limit_deg = 0;
	scancolour_loader load;
	std::vector<camproj_view> views; // sorted by view angle
	std::vector<uint32_t> ids;	 // views[i] is frame ids[i]
	std::vector<bool> used;		 // views[i] coloured a point
	struct cached {
		size_t view;
		jpegdec_image img;
	};
	std::list<cached> cache; // most recently used first
	size_t cache_cap = SCANCOLOUR_CACHE_FRAMES;
	std::vector<uint8_t> bytes; // load buffer, reused
	uint32_t frames_bad = 0;
	uint64_t decodes = 0;
};

// Valid mounting: finite numbers, a field of view above 0 and below 180
// degrees, a pitch within +-90 degrees. Returns 0 or -EINVAL with the reason.
int scancolour_check_camera(const scanprod_camera &cam, std::string *why);
// Reads every frame's picture size (its header only) and builds the cameras;
// frames that fail are counted in frames_bad and left out. Returns 0, or
// -EINVAL for an invalid mounting.
int scancolour_init(scancolour_ctx *c, const scanprod_camera &cam, const std::vector<scancolour_frame> &frames,
		    scancolour_loader load, std::string *why);
// The colour of p (metres): true with rgb set when a frame sees it. A frame
// whose picture cannot be decoded is counted bad, never tried again, and the
// next best frame is used.
bool scancolour_point(scancolour_ctx *c, const double p[3], uint8_t rgb[3]);
// Frames that gave at least one point its colour.
uint32_t scancolour_frames_used(const scancolour_ctx *c);
