// The picture of a scan: top view and perspective view.
#include "scanprod/scanimg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <stb_easy_font.h>

namespace {

constexpr uint8_t BACKGROUND[3] = {22, 24, 28};
constexpr uint8_t TEXT_COLOUR[3] = {220, 220, 220};
constexpr int CAPTION_BAND = 40; // pixels kept free for the captions at the top and bottom
constexpr int MARGIN = 20;
// The perspective panel's field of view across its narrower side, used both for the focal length
// and for how far the camera stands back.
constexpr double FOV_DEG = 50.0;

double dot(const double a[3], const double b[3])
{
	return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void normalise(double v[3])
{
	double n = std::sqrt(dot(v, v));
	// A zero vector is left as it is rather than divided into NaN.
	if (n > 0.0)
		for (int i = 0; i < 3; i++)
			v[i] /= n;
}

void cross(const double a[3], const double b[3], double out[3])
{
	out[0] = a[1] * b[2] - a[2] * b[1];
	out[1] = a[2] * b[0] - a[0] * b[2];
	out[2] = a[0] * b[1] - a[1] * b[0];
}

// No bounds check: draw_text clips to the image and splat to its panel before calling.
void set_px(rgb_image *img, int u, int v, const uint8_t rgb[3])
{
	uint8_t *p = &img->px[(static_cast<size_t>(v) * static_cast<size_t>(img->w) + static_cast<size_t>(u)) * 3];
	p[0] = rgb[0];
	p[1] = rgb[1];
	p[2] = rgb[2];
}

// Text in the small bitmap font, each font pixel drawn as a scale x scale block.
void draw_text(rgb_image *img, int x, int y, int scale, const std::string &text)
{
	// A writable copy: stb_easy_font_print takes a non-const char pointer.
	std::string t = text;
	// One static buffer shared by every call, so draw_text must not run on two threads at once;
	// text needing more quads than fit is cut short.
	static char quads[60000]; // ~270 bytes a character; captions are short
	int n = stb_easy_font_print(0, 0, t.data(), nullptr, quads, sizeof(quads));
	for (int q = 0; q < n; q++) {
		float xs[4], ys[4];
		for (int k = 0; k < 4; k++) {
			// Each stb_easy_font vertex takes 16 bytes, x and y as floats at offsets 0 and 4; a
			// quad is four of them.
			std::memcpy(&xs[k], quads + (q * 4 + k) * 16, sizeof(float));
			std::memcpy(&ys[k], quads + (q * 4 + k) * 16 + 4, sizeof(float));
		}
		// A quad is an axis-aligned rectangle, so its scaled min and max corners bound the block:
		// a quad from (1, 2) to (2, 3) at scale 2 fills columns x+2 and x+3, rows y+4 and y+5.
		int u0 = x + static_cast<int>(std::lround(*std::min_element(xs, xs + 4) * scale));
		int u1 = x + static_cast<int>(std::lround(*std::max_element(xs, xs + 4) * scale));
		int v0 = y + static_cast<int>(std::lround(*std::min_element(ys, ys + 4) * scale));
		int v1 = y + static_cast<int>(std::lround(*std::max_element(ys, ys + 4) * scale));
		for (int v = std::max(v0, 0); v < std::min(v1, img->h); v++)
			for (int u = std::max(u0, 0); u < std::min(u1, img->w); u++)
				set_px(img, u, v, TEXT_COLOUR);
	}
}

// Splats a point of `size` x `size` pixels where it beats what the depth
// buffer holds (`nearer` smaller wins when true, larger when false), clipped
// to the panel.
void splat(rgb_image *img, std::vector<float> *zbuf, int px0, int py0, int pw, int ph, double u, double v,
	   int size, float depth, bool nearer, const uint8_t rgb[3])
{
	// The block starts size/2 before the floored position: size 2 at u = 10.7 covers columns 9 and
	// 10.
	int u0 = static_cast<int>(std::floor(u)) - size / 2;
	int v0 = static_cast<int>(std::floor(v)) - size / 2;
	for (int dv = 0; dv < size; dv++) {
		for (int du = 0; du < size; du++) {
			int uu = u0 + du, vv = v0 + dv;
			if (uu < px0 || uu >= px0 + pw || vv < py0 || vv >= py0 + ph)
				continue;
			float &z = (*zbuf)[static_cast<size_t>(vv) * static_cast<size_t>(img->w) + static_cast<size_t>(uu)];
			// Strict comparison: a later point at the same depth does not overwrite, so the first
			// one drawn wins a tie.
			if (nearer ? depth < z : depth > z) {
				z = depth;
				set_px(img, uu, vv, rgb);
			}
		}
	}
}

double clamp01(double t)
{
	return t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
}

std::string fixed2(double v)
{
	char b[32];
	std::snprintf(b, sizeof(b), "%.2f", v);
	return b;
}

} // namespace

scanimg_bounds scanimg_bounds_of(const std::vector<scan_point> &pts)
{
	scanimg_bounds b{};
	if (pts.empty())
		return b;
	std::vector<float> c(pts.size());
	size_t n = pts.size();
	// For n = 1001 this picks indexes 5 and 995; for n up to 200 both divisions give 0, so lo and
	// hi are the plain minimum and maximum.
	size_t ilo = (n - 1) / 200;            // 0.5 percentile
	size_t ihi = (n - 1) - (n - 1) / 200;  // 99.5 percentile
	for (int a = 0; a < 3; a++) {
		for (size_t i = 0; i < n; i++)
			c[i] = a == 0 ? pts[i].x : (a == 1 ? pts[i].y : pts[i].z);
		std::nth_element(c.begin(), c.begin() + static_cast<long>(ilo), c.end());
		b.lo[a] = c[ilo];
		std::nth_element(c.begin(), c.begin() + static_cast<long>(ihi), c.end());
		b.hi[a] = c[ihi];
	}
	return b;
}

scanimg_top scanimg_fit_top(const scanimg_bounds &b, int x0, int y0, int w, int h, int margin)
{
	double dx = b.hi[0] - b.lo[0];
	double dy = b.hi[1] - b.lo[1];
	double aw = std::max(w - 2 * margin, 1);
	// An 800 x 720 panel with margin 20 leaves 760 x 680; a 10 m by 5 m extent then scales by
	// min(76, 136) = 76 pixels per metre.
	double ah = std::max(h - 2 * margin, 1);
	// A single point or a line still gets a finite scale: one metre across.
	double scale = std::min(aw / std::max(dx, 1e-3), ah / std::max(dy, 1e-3));
	// Both extents near zero: min(aw, ah) pixels per metre, 680 for the 760 x 680 area above.
	if (dx < 1e-3 && dy < 1e-3)
		scale = std::min(aw, ah);
	double cx = 0.5 * (b.lo[0] + b.hi[0]);
	double cy = 0.5 * (b.lo[1] + b.hi[1]);
	// The extent's centre lands on the panel centre; v0 adds scale * cy because picture rows grow
	// downward while y grows north.
	return scanimg_top{scale, x0 + 0.5 * w - scale * cx, y0 + 0.5 * h + scale * cy};
}

scanimg_camera scanimg_look_at(const double eye[3], const double target[3], double fov_deg, int x0, int y0, int w,
			       int h)
{
	scanimg_camera c{};
	const double zup[3] = {0, 0, 1};
	for (int i = 0; i < 3; i++) {
		c.eye[i] = eye[i];
		c.fwd[i] = target[i] - eye[i];
	}
	normalise(c.fwd);
	cross(c.fwd, zup, c.right);
	normalise(c.right);
	cross(c.right, c.fwd, c.up);
	// Half the narrower side over tan of half the field: 50 degrees on a 600-pixel side gives 300
	// / 0.466, about 643 pixels.
	c.focal = 0.5 * std::min(w, h) / std::tan(0.5 * fov_deg * M_PI / 180.0);
	c.cx = x0 + 0.5 * w;
	c.cy = y0 + 0.5 * h;
	return c;
}

bool scanimg_project(const scanimg_camera &cam, const double p[3], double *u, double *v, double *depth)
{
	double d[3] = {p[0] - cam.eye[0], p[1] - cam.eye[1], p[2] - cam.eye[2]};
	double z = dot(d, cam.fwd);
	if (z < 1e-6)
		return false;
	*u = cam.cx + cam.focal * dot(d, cam.right) / z;
	*v = cam.cy - cam.focal * dot(d, cam.up) / z;
	*depth = z;
	return true;
}

scanimg_camera scanimg_view_camera(const scanimg_bounds &b, int x0, int y0, int w, int h)
{
	double c[3], r2 = 0.0;
	for (int a = 0; a < 3; a++) {
		c[a] = 0.5 * (b.lo[a] + b.hi[a]);
		r2 += 0.25 * (b.hi[a] - b.lo[a]) * (b.hi[a] - b.lo[a]);
	}
	// Half the box diagonal, at least 0.5 m so a cloud with no extent still gets a camera
	// distance.
	double radius = std::max(std::sqrt(r2), 0.5);
	// From the south-west and above (about 40 degrees), the usual view of a
	// floor plan drawn with +x east and +y north.
	double dir[3] = {-0.55, -0.8, 0.8};
	normalise(dir);
	// At this distance a sphere of that radius just fits the view cone: radius 5 m at 50 degrees
	// gives 5 / 0.423, about 11.8 m.
	double dist = radius / std::sin(0.5 * FOV_DEG * M_PI / 180.0);
	double eye[3];
	for (int a = 0; a < 3; a++)
		eye[a] = c[a] + dir[a] * dist;
	return scanimg_look_at(eye, c, FOV_DEG, x0, y0, w, h);
}

void scanimg_ramp(double t, uint8_t rgb[3])
{
	static const double stops[5][3] = {
		{40, 60, 230}, {30, 200, 230}, {40, 210, 70}, {240, 220, 40}, {230, 40, 30}};
	// t becomes 0 to 4 with segment i capped at 3, so t = 1 gives the last stop; t = 0.6 gives
	// 2.4, i = 2, f = 0.4, red 40 + 0.4 * 200 = 120.
	t = clamp01(t) * 4.0;
	int i = std::min(static_cast<int>(t), 3);
	double f = t - i;
	for (int k = 0; k < 3; k++)
		rgb[k] = static_cast<uint8_t>(std::lround(stops[i][k] + f * (stops[i + 1][k] - stops[i][k])));
}

void scanimg_render(const std::vector<scan_point> &pts, const scanimg_opts &opts, rgb_image *img)
{
	img->w = std::max(opts.width, 64);
	img->h = std::max(opts.height, 64);
	img->px.assign(static_cast<size_t>(img->w) * static_cast<size_t>(img->h) * 3, 0);
	for (size_t i = 0; i < img->px.size(); i += 3)
		std::memcpy(&img->px[i], BACKGROUND, 3);

	// Top view in the left half, perspective in the remaining columns, which take the extra one of
	// an odd width; both sit between the caption bands.
	const int pw = img->w / 2;
	const int py0 = CAPTION_BAND;
	const int ph = std::max(img->h - 2 * CAPTION_BAND, 1);
	scanimg_bounds b = scanimg_bounds_of(pts);
	// cut_top 0.1 with heights from 0 to 3 m gives zcut = 2.7 m; zspan stays above zero for a flat
	// cloud so the height ramp never divides by zero.
	double zcut = b.hi[2] - clamp01(opts.cut_top) * (b.hi[2] - b.lo[2]);
	double zspan = std::max(zcut - b.lo[2], 1e-6);
	uint32_t amin = UINT32_MAX, amax = 0;
	for (const scan_point &p : pts) {
		amin = std::min(amin, p.attr);
		amax = std::max(amax, p.attr);
	}

	scanimg_top top = scanimg_fit_top(b, 0, py0, pw, ph, MARGIN);
	scanimg_camera cam = scanimg_view_camera(b, pw, py0, img->w - pw, ph);
	double cdist = 0.0, r2 = 0.0;
	for (int a = 0; a < 3; a++) {
		double c = 0.5 * (b.lo[a] + b.hi[a]);
		cdist += (cam.eye[a] - c) * (cam.eye[a] - c);
		r2 += 0.25 * (b.hi[a] - b.lo[a]) * (b.hi[a] - b.lo[a]);
	}
	cdist = std::sqrt(cdist);
	double radius = std::max(std::sqrt(r2), 1e-3);

	// The top view keeps the larger z (starting at minus infinity), the perspective view the
	// smaller depth (starting at plus infinity).
	std::vector<float> ztop(static_cast<size_t>(img->w) * static_cast<size_t>(img->h),
				-std::numeric_limits<float>::infinity());
	std::vector<float> zcam(ztop.size(), std::numeric_limits<float>::infinity());
	size_t drawn = 0;
	for (const scan_point &p : pts) {
		// Left out of both panels and not counted in drawn, which the legend compares with the
		// point count.
		if (p.z > zcut)
			continue;
		drawn++;
		uint8_t rgb[3];
		if (opts.colour == SCANIMG_BY_CAMERA && p.coloured) {
			std::memcpy(rgb, p.rgb, 3);
		} else {
			// With a single attr value every point gets 0.5, the middle green; an uncoloured point
			// in camera mode falls through to the height ramp.
			double t = opts.colour == SCANIMG_BY_ATTR
					   ? (amax > amin ? static_cast<double>(p.attr - amin) / (amax - amin) : 0.5)
					   : (p.z - b.lo[2]) / zspan;
			scanimg_ramp(t, rgb);
		}
		// Seen from above, the highest point of a column is the one in view.
		splat(img, &ztop, 0, py0, pw, ph, top.u0 + top.scale * p.x, top.v0 - top.scale * p.y, 2, p.z, false,
		      rgb);
		double q[3] = {p.x, p.y, p.z}, u, v, depth;
		if (!scanimg_project(cam, q, &u, &v, &depth))
			continue;
		// Farther points a little darker, for a sense of depth.
		double shade = 1.0 - 0.45 * clamp01((depth - (cdist - radius)) / (2.0 * radius));
		// depth from cdist - radius to cdist + radius maps shade from 1 down to 0.55, since the
		// camera looks at the centre and cdist is its depth.
		uint8_t dark[3];
		for (int k = 0; k < 3; k++)
			dark[k] = static_cast<uint8_t>(std::lround(rgb[k] * shade));
		splat(img, &zcam, pw, py0, img->w - pw, ph, u, v, 2, static_cast<float>(depth), true, dark);
	}

	draw_text(img, 12, 10, 2, "top view (x east, y north)");
	draw_text(img, pw + 12, 10, 2, "perspective view");
	// A preview draws a sample; its caption names the whole scan.
	std::string legend = std::to_string(opts.total_points ? opts.total_points : pts.size()) + " points";
	// An empty cloud gets only the count: amin and amax still hold their starting values.
	if (!pts.empty()) {
		if (opts.colour == SCANIMG_BY_CAMERA)
			legend += ", colour: camera where seen, else height " + fixed2(b.lo[2]) + " m (blue) to " +
				  fixed2(zcut) + " m (red)";
		else if (opts.colour == SCANIMG_BY_HEIGHT)
			legend += ", colour: height " + fixed2(b.lo[2]) + " m (blue) to " + fixed2(zcut) +
				  " m (red)";
		else
			legend += ", colour: attr " + std::to_string(amin) + " (blue) to " + std::to_string(amax) +
				  " (red)";
		if (drawn < pts.size())
			legend += ", points above " + fixed2(zcut) + " m left out";
	}
	draw_text(img, 12, img->h - CAPTION_BAND + 12, 2, legend);
}
