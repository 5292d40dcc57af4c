// The camera feed: a Unix socket serving JPEG frames of the head camera to the
// device shim. Each frame: u32 LE byte count, u32 LE 0, i64 LE capture time
// (CLOCK_MONOTONIC microseconds), then the JPEG. A client that lags loses
// frames, as a capture device drops them, rather than receiving them late.
//
// Lifecycle: camsrv_start binds and starts the thread; camsrv_stop (safe with
// null, after the station's stop flag is set) joins it and frees it.
#pragma once

#include "camimg.h"
#include "station.h"

#include <string>

struct camsrv;

int camsrv_start(station *st, const std::string &path, int w, int h, double fps, const camimg_mount &mount,
		 camsrv **out, std::string *err);
void camsrv_stop(camsrv *cs);
