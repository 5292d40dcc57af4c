// JPEG frames through libjpeg-turbo, bounded before decoding.
//
// Not stb_image: on a frame whose scan data ends early it leaves the missing
// blocks as whatever memory held before, so the same bytes could colour the
// same point differently from one run to the next. libjpeg-turbo fills them
// in the same way every time and reports it.
#include "scanprod/jpegdec.h"

#include <turbojpeg.h>

#include <cerrno>
#include <memory>

namespace {

struct tj_free {
	void operator()(void *h) const { tjDestroy(h); }
};
using tj_ptr = std::unique_ptr<void, tj_free>;

int header(tjhandle tj, const uint8_t *data, size_t len, int *w, int *h)
{
	if (!data || len == 0)
		return -EINVAL;
	if (len > JPEGDEC_MAX_FILE)
		return -EFBIG;
	// Only JPEG: the start-of-image marker and the next marker's lead byte.
	if (len < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF)
		return -EINVAL;
	int x = 0, y = 0, subsamp = 0, colorspace = 0;
	if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(len), &x, &y, &subsamp, &colorspace) != 0 ||
	    x <= 0 || y <= 0)
		return -EINVAL;
	if (x > JPEGDEC_MAX_SIDE || y > JPEGDEC_MAX_SIDE ||
	    static_cast<uint64_t>(x) * static_cast<uint64_t>(y) > JPEGDEC_MAX_PIXELS)
		return -EFBIG;
	*w = x;
	*h = y;
	return 0;
}

} // namespace

int jpegdec_info(const uint8_t *data, size_t len, int *w, int *h)
{
	tj_ptr tj(tjInitDecompress());
	if (!tj)
		return -ENOMEM;
	return header(tj.get(), data, len, w, h);
}

int jpegdec_decode(const uint8_t *data, size_t len, jpegdec_image *out)
{
	out->w = out->h = 0;
	out->rgb.clear();
	tj_ptr tj(tjInitDecompress());
	if (!tj)
		return -ENOMEM;
	int w = 0, h = 0;
	int rc = header(tj.get(), data, len, &w, &h);
	if (rc < 0)
		return rc;
	std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
	// LIMITSCANS: a progressive file of thousands of tiny scans would take
	// minutes to decode; no camera writes one.
	if (tjDecompress2(tj.get(), data, static_cast<unsigned long>(len), px.data(), w, 0, h, TJPF_RGB,
			  TJFLAG_LIMITSCANS) != 0 &&
	    tjGetErrorCode(tj.get()) != TJERR_WARNING)
		return -EINVAL;
	// A warning (data cut short, stray bytes) leaves a complete picture with
	// the damaged part filled in: still a frame, as a viewer would show it.
	out->w = w;
	out->h = h;
	out->rgb = std::move(px);
	return 0;
}
