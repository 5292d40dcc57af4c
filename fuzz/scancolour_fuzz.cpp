// Camera frame bytes through the colouring of a scan: the JPEG a peer sent on
// the camera stream, as the finishing step reads it back from frames/.
//
// Input: mode byte, then the JPEG bytes. Mode bits 0-1 pick the camera
// mounting (on the axis; turned and tilted; off the axis with a narrow view;
// a wide view), bit 2 lists the frame twice (at head angles 0 and 20).
#include "fuzz_util.h"

#include "scanprod/camproj.h"
#include "scanprod/jpegdec.h"
#include "scanprod/scancolour.h"

#include <cmath>
#include <vector>

namespace {

const scanprod_camera MOUNTS[4] = {
	{0, 0, 0, 0, 0, 70},
	{30, -20, 0, 0, 0, 60},
	{0, 0, 0.05, 0.1, 0.2, 20},
	{-10, 5, 0, 0, 0, 170},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const uint8_t mode = data[0];
	const std::vector<uint8_t> jpeg(data + 1, data + size);
	const scanprod_camera &cam = MOUNTS[mode & 3];
	std::vector<scancolour_frame> frames = {{0, 0.0}};
	if (mode & 4)
		frames.push_back({1, 20.0});

	scancolour_ctx c;
	std::string why;
	int loads = 0;
	int rc = scancolour_init(
		&c, cam, frames,
		[&](uint32_t, std::vector<uint8_t> *out) {
			loads++;
			*out = jpeg;
			return 0;
		},
		&why);
	FUZZ_CHECK(rc == 0);

	int w = 0, h = 0;
	const bool header_ok = jpegdec_info(jpeg.data(), jpeg.size(), &w, &h) == 0;
	FUZZ_CHECK(header_ok == (c.views.size() == frames.size()));
	FUZZ_CHECK(header_ok || c.frames_bad == frames.size());
	FUZZ_CHECK(!header_ok || (w <= JPEGDEC_MAX_SIDE && h <= JPEGDEC_MAX_SIDE));

	jpegdec_image img;
	const bool decodes = header_ok && jpegdec_decode(jpeg.data(), jpeg.size(), &img) == 0;

	// Points on a sphere of 4 m around the head: in front, to the sides,
	// above and below, so that some land in the picture and some do not.
	int coloured = 0;
	for (int az = -180; az < 180; az += 15) {
		for (int el = -75; el <= 75; el += 15) {
			const double a = az * M_PI / 180.0, e = el * M_PI / 180.0;
			const double p[3] = {4 * std::cos(e) * std::cos(a), 4 * std::cos(e) * std::sin(a), 4 * std::sin(e)};
			uint8_t rgb[3] = {1, 2, 3};
			if (!scancolour_point(&c, p, rgb))
				continue;
			coloured++;
			// Every colour is a pixel of the decoded picture, the one the
			// camera model puts the point on.
			FUZZ_CHECK(decodes);
			int px = -1, py = -1;
			int v = camproj_choose(c.views.data(), c.views.size(), p, camproj_search_limit(cam), &px, &py);
			FUZZ_CHECK(v >= 0 && px >= 0 && py >= 0 && px < img.w && py < img.h);
			const uint8_t *s = &img.rgb[(static_cast<size_t>(py) * img.w + px) * 3];
			FUZZ_CHECK(rgb[0] == s[0] && rgb[1] == s[1] && rgb[2] == s[2]);
		}
	}
	// A frame is decoded at most once: the cache holds more frames than the
	// input lists, and a bad one is never tried again.
	FUZZ_CHECK(c.decodes <= frames.size());
	FUZZ_CHECK(c.frames_bad <= frames.size());
	FUZZ_CHECK(decodes || coloured == 0);
	FUZZ_CHECK(scancolour_frames_used(&c) <= frames.size());
	return 0;
}
