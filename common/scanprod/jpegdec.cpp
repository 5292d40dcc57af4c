// JPEG frames through stb_image, bounded before decoding.
#include "scanprod/jpegdec.h"

#include <stb_image.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

struct stbi_free_fn {
	void operator()(unsigned char *p) const { stbi_image_free(p); }
};

} // namespace

int jpegdec_info(const uint8_t *data, size_t len, int *w, int *h)
{
	if (!data || len == 0)
		return -EINVAL;
	if (len > JPEGDEC_MAX_FILE)
		return -EFBIG;
	// Only JPEG: stb_image would take other formats too, which no camera sends.
	if (len < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF)
		return -EINVAL;
	int x = 0, y = 0, comp = 0;
	if (!stbi_info_from_memory(data, static_cast<int>(len), &x, &y, &comp) || x <= 0 || y <= 0)
		return -EINVAL;
	if (x > JPEGDEC_MAX_SIDE || y > JPEGDEC_MAX_SIDE ||
	    static_cast<uint64_t>(x) * static_cast<uint64_t>(y) > JPEGDEC_MAX_PIXELS)
		return -EFBIG;
	*w = x;
	*h = y;
	return 0;
}

int jpegdec_decode(const uint8_t *data, size_t len, jpegdec_image *out)
{
	out->w = out->h = 0;
	out->rgb.clear();
	int w = 0, h = 0;
	int rc = jpegdec_info(data, len, &w, &h);
	if (rc < 0)
		return rc;
	int x = 0, y = 0, comp = 0;
	std::unique_ptr<unsigned char, stbi_free_fn> px(stbi_load_from_memory(data, static_cast<int>(len), &x, &y, &comp, 3));
	// The body must agree with the header that was bounded.
	if (!px || x != w || y != h)
		return -EINVAL;
	out->w = w;
	out->h = h;
	out->rgb.assign(px.get(), px.get() + static_cast<size_t>(w) * h * 3);
	return 0;
}
