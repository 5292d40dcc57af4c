// Camera capture: a V4L2 MJPEG device with four memory-mapped buffers.
//
// camcap_open configures the device, maps its buffers and starts streaming; the
// collection then waits, dequeues a buffer, copies the frame out and queues the buffer
// again at once; camcap_close stops streaming and releases everything. The device
// helpers below the open/close pair return codes and print nothing: the caller logs;
// camcap_take_frame, one whole intake step, prints its failures itself.
#pragma once

#include "base/unique_fd.h"

#include <cstdint>

constexpr int CAMCAP_NBUF = 4;
constexpr int CAMCAP_MAXBUF = 8;

struct camcap_buf {
	void *start;
	uint32_t length;
};

struct camcap {
	unique_fd fd;
	int32_t width;
	int32_t height;
	int32_t min_frame_interval_ms; // least time between two accepted frames
	int64_t last_frame_us;         // capture time of the last accepted frame, 0 after open
	int64_t last_dequeue_us;       // monotonic µs of the last dequeued buffer (of the open at first)
	int32_t nbuf;
	camcap_buf bufs[CAMCAP_MAXBUF]; // the first nbuf are mapped
};

// Opens `dev` for MJPEG frames of `width` x `height`; `fps` only sets the least interval
// between accepted frames. Returns the context, or null with the errno of the failing
// call stored through `err_out` after printing it (ENOMEM without message when the
// context cannot be allocated). `report` false leaves the printing to the caller, for
// repeated attempts.
camcap *camcap_open(const char *dev, int width, int height, int *err_out, float fps, bool report = true);
// Stops streaming, unmaps the buffers, closes the device and frees the context; null is
// accepted.
void camcap_close(camcap *c);

// 1000 / fps truncated, or 1000 when fps is not positive.
int32_t camcap_min_interval_ms(float fps);

// Waits at most `timeout_us` for a frame. Returns 1 when one is ready, 0 when not,
// -errno on failure.
int camcap_wait(const camcap *c, int64_t timeout_us);

// A dequeued buffer: its frame bytes stay valid until the buffer is queued again.
struct camcap_frame {
	uint32_t index;
	const uint8_t *data;
	uint32_t size;  // bytes used, never more than the buffer's length
	int64_t ts_us;  // capture time, monotonic µs
};

// Dequeues a filled buffer. Returns 0, -errno when the device refuses, or -ERANGE when
// the driver names a buffer index that was never granted (nothing to copy or give back).
int camcap_dqbuf(camcap *c, camcap_frame *f);
// Gives buffer `index` back to the driver. Returns 0 or -errno.
int camcap_qbuf(camcap *c, uint32_t index);
// True when a frame captured at `ts_us` is at least the least interval after the last
// accepted one.
bool camcap_frame_due(const camcap *c, int64_t ts_us);

struct cam_frame;
// One intake step of a capture loop: waits at most `wait_us` for a frame (negative: the
// caller has seen the device readable and nothing is waited for), dequeues it,
// copies it into a new cam_frame when it is due (and makes it the last accepted one),
// and gives the buffer back to the driver at once, so that the buffers keep circulating.
// Returns the frame, owned by the caller, or null when none was ready or due, when its
// copy could not be allocated, or when a device call failed; failures are printed with
// the call's name ("select", "ioctl VIDIOC_DQBUF", "ioctl VIDIOC_QBUF").
cam_frame *camcap_take_frame(camcap *c, int64_t wait_us);
