// Camera frames from their JPEG bytes: the picture's size from the header, and
// the decoded RGB pixels (libjpeg-turbo), both refused beyond fixed bounds. The bytes come
// from a peer on the camera stream, so nothing about them is trusted. Pure
// logic: bytes in, pixels out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The largest picture decoded (a 4K sensor with room to spare) and the largest
// file read; a header that claims more is refused before any pixel memory is
// taken.
constexpr int JPEGDEC_MAX_SIDE = 8192;
constexpr size_t JPEGDEC_MAX_PIXELS = 40u * 1000 * 1000;
constexpr size_t JPEGDEC_MAX_FILE = 32u * 1024 * 1024;

struct jpegdec_image {
	int w = 0;
	int h = 0;
	std::vector<uint8_t> rgb; // w * h * 3, rows top to bottom
};

// The picture size the JPEG header states. Returns 0, -EINVAL when the bytes
// are not a JPEG header, -EFBIG beyond the bounds above.
int jpegdec_info(const uint8_t *data, size_t len, int *w, int *h);
// Decodes to 8-bit RGB. Returns 0, or -EINVAL / -EFBIG as jpegdec_info, or
// -EINVAL when the body cannot be decoded; *out is then empty. A body that is
// merely damaged (cut short, stray bytes) decodes, the damage filled in the
// same way every time.
int jpegdec_decode(const uint8_t *data, size_t len, jpegdec_image *out);
