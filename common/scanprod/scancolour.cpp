// Colour of points from the scan's camera frames.
#include "scanprod/scancolour.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numeric>

int scancolour_check_camera(const scanprod_camera &cam, std::string *why)
{
	const double v[6] = {cam.yaw_deg, cam.pitch_deg, cam.x_m, cam.y_m, cam.z_m, cam.hfov_deg};
	for (double x : v)
		if (!std::isfinite(x)) {
			*why = "camera mounting: a value is not a finite number";
			return -EINVAL;
		}
	if (!(cam.hfov_deg > 0.0 && cam.hfov_deg < 180.0)) {
		*why = "camera mounting: the field of view must be above 0 and below 180 degrees";
		return -EINVAL;
	}
	if (std::fabs(cam.pitch_deg) > 90.0) {
		*why = "camera mounting: the pitch must be within -90 and 90 degrees";
		return -EINVAL;
	}
	return 0;
}

int scancolour_init(scancolour_ctx *c, const scanprod_camera &cam, const std::vector<scancolour_frame> &frames,
		    scancolour_loader load, std::string *why)
{
	int rc = scancolour_check_camera(cam, why);
	if (rc < 0)
		return rc;
	c->cam = cam;
	c->limit_deg = camproj_search_limit(cam);
	c->load = std::move(load);
	std::vector<camproj_view> views;
	std::vector<uint32_t> ids;
	for (const scancolour_frame &f : frames) {
		int w = 0, h = 0;
		if (!std::isfinite(f.head_deg) || c->load(f.id, &c->bytes) < 0 ||
		    jpegdec_info(c->bytes.data(), c->bytes.size(), &w, &h) < 0) {
			c->frames_bad++;
			continue;
		}
		views.push_back(camproj_view_at(cam, f.head_deg, w, h));
		ids.push_back(f.id);
	}
	std::vector<size_t> order(views.size());
	std::iota(order.begin(), order.end(), 0);
	std::stable_sort(order.begin(), order.end(),
			 [&](size_t a, size_t b) { return views[a].view_deg < views[b].view_deg; });
	c->views.clear();
	c->ids.clear();
	for (size_t i : order) {
		c->views.push_back(views[i]);
		c->ids.push_back(ids[i]);
	}
	c->used.assign(c->views.size(), false);
	c->cache.clear();
	c->bytes.clear();
	c->bytes.shrink_to_fit();
	return 0;
}

namespace {

// The decoded picture of views[v], from the cache or decoded now; null when
// the frame turns out bad.
const jpegdec_image *picture(scancolour_ctx *c, size_t v)
{
	for (auto it = c->cache.begin(); it != c->cache.end(); ++it) {
		if (it->view == v) {
			c->cache.splice(c->cache.begin(), c->cache, it);
			return &c->cache.front().img;
		}
	}
	jpegdec_image img;
	c->decodes++;
	if (c->load(c->ids[v], &c->bytes) < 0 || jpegdec_decode(c->bytes.data(), c->bytes.size(), &img) < 0 ||
	    img.w != c->views[v].w || img.h != c->views[v].h) {
		// A file that changed under us since its header was read is as bad
		// as a corrupt one: its pixels would not fit the camera built for it.
		c->views[v].bad = true;
		c->frames_bad++;
		return nullptr;
	}
	if (c->cache.size() >= c->cache_cap)
		c->cache.pop_back();
	c->cache.push_front(scancolour_ctx::cached{v, std::move(img)});
	return &c->cache.front().img;
}

} // namespace

bool scancolour_point(scancolour_ctx *c, const double p[3], uint8_t rgb[3])
{
	for (;;) {
		int px = 0, py = 0;
		int v = camproj_choose(c->views.data(), c->views.size(), p, c->limit_deg, &px, &py);
		if (v < 0)
			return false;
		const jpegdec_image *img = picture(c, static_cast<size_t>(v));
		if (!img)
			continue; // now marked bad: the choice moves on to the next frame
		const uint8_t *s = &img->rgb[(static_cast<size_t>(py) * img->w + px) * 3];
		rgb[0] = s[0];
		rgb[1] = s[1];
		rgb[2] = s[2];
		c->used[static_cast<size_t>(v)] = true;
		return true;
	}
}

uint32_t scancolour_frames_used(const scancolour_ctx *c)
{
	return static_cast<uint32_t>(std::count(c->used.begin(), c->used.end(), true));
}
