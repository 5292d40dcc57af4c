// The emulated V4L2 camera: single-planar video capture with memory-mapped buffers, MJPEG,
// backed by a feed socket.
//
// The feed sends frames, each a 16-byte header (u32 LE byte count N, u32 LE 0, i64 LE capture
// time in CLOCK_MONOTONIC microseconds) and then N bytes. A frame goes, in order, into the
// first queued buffer; one larger than a buffer is dropped whole. Frames stay in the feed
// socket while no buffer is queued, so none is lost but a dropped one.
#pragma once

#include <cstddef>

inline constexpr size_t kDevsimFrameHeaderSize = 16;

// Connects to the feed at socket_path and registers the device; buffers is the most buffers
// REQBUFS grants. Returns the program's descriptor or a negative errno.
int devsim_camera_open(const char *socket_path, int flags, unsigned buffers);

// munmap for a process that holds camera buffer mappings: unmaps and forgets the ones in the
// range. Returns the real munmap's result.
bool devsim_camera_maps_live();
int devsim_camera_munmap(void *addr, size_t len);
