// The camera image file that the outside viewer watches: replaced whole, so
// that the viewer never reads a partly written image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The file the viewer watches, and the temporary file the image is written
// to first (on the same file system, so that the rename is one step).
constexpr const char CAMFILE_WATCHED[] = "/tmp/qor.raw.cam.jpg";
constexpr const char CAMFILE_TEMP[] = "/tmp/.cam.raw.jpg";

// Writes n bytes to `tmp` and renames it over `target`. The temporary file is
// created afresh (a file, link or directory left at that name by anyone else
// is removed or refused, never followed), and the rename happens only after
// the write and the close succeeded, so `target` is either the new image or
// untouched. Returns 0, or the errno of the step that failed with *call
// naming it ("open", "write", "close", "rename"); the temporary file is
// removed after a failure.
int camfile_replace(const char *tmp, const char *target, const uint8_t *data, size_t n, const char **call);

// The viewer's placeholder before the first image: a w by h black PPM (P6).
std::string camfile_black_ppm(int w, int h);
