// Camera capture.
#include "camcap.h"

#include "records.h"

#include "base/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The device may be interrupted by a signal in the middle of a request.
int xioctl(int fd, unsigned long req, void *arg)
{
	// Retries the request only when a signal interrupted it; any other failure returns -1 with
	// errno left from the ioctl for the caller to read.
	int r;
	do
		r = ::ioctl(fd, req, arg);
	while (r < 0 && errno == EINTR);
	return r;
}

// Unmaps each mapped buffer among the first nbuf and zeroes its entry. On a half-opened context,
// entries not yet mapped are still zero from the value-initialising new in camcap_open, so they
// are skipped.
void unmap_all(camcap *c)
{
	for (int i = 0; i < c->nbuf; i++) {
		if (c->bufs[i].start)
			(void)::munmap(c->bufs[i].start, c->bufs[i].length);
		c->bufs[i] = {};
	}
}

// Prints the failing call (unless quiet), reports its errno and releases the
// half-open context.
camcap *fail(camcap *c, const char *what, int *err_out, bool report)
{
	// errno is saved first because perror and munmap below may overwrite it.
	int err = errno;
	if (report)
		std::perror(what);
	if (err_out)
		*err_out = err;
	unmap_all(c);
	delete c;
	return nullptr;
}

// Builds the request that names one mmap capture buffer. It is used for QUERYBUF and QBUF, and for
// DQBUF with index 0, which the driver replaces with the buffer it returns.
v4l2_buffer mmap_buffer(uint32_t index)
{
	v4l2_buffer b{};
	b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	b.memory = V4L2_MEMORY_MMAP;
	b.index = index;
	return b;
}

} // namespace

int32_t camcap_min_interval_ms(float fps)
{
	// The negated test also sends NaN here. For example, fps 30 gives 1000 / 30 = 33.33, truncated
	// to 33 ms.
	if (!(fps > 0))
		return 1000;
	float ms = 1000.0f / fps;
	// Rates below about 1/2000000 per second would not fit; treat them as "rarely".
	if (ms >= static_cast<float>(INT32_MAX))
		return INT32_MAX;
	return static_cast<int32_t>(ms);
}

camcap *camcap_open(const char *dev, int width, int height, int *err_out, float fps, bool report)
{
	auto *c = new (std::nothrow) camcap();
	if (!c) {
		if (err_out)
			*err_out = ENOMEM;
		return nullptr;
	}
	c->width = width;
	c->height = height;
	c->min_frame_interval_ms = camcap_min_interval_ms(fps);
	c->last_frame_us = 0;
	// nbuf is set before any device call so that fail's unmap_all covers every slot that a later
	// step may map.
	c->nbuf = CAMCAP_NBUF;

	c->fd.reset(::open(dev, O_RDWR | O_CLOEXEC));
	if (!c->fd.valid())
		return fail(c, "open camera", err_out, report);

	v4l2_format fmt{};
	fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	fmt.fmt.pix.width = static_cast<uint32_t>(width);
	fmt.fmt.pix.height = static_cast<uint32_t>(height);
	fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
	fmt.fmt.pix.field = V4L2_FIELD_ANY;
	if (xioctl(c->fd.get(), VIDIOC_S_FMT, &fmt) < 0)
		return fail(c, "ioctl VIDIOC_S_FMT", err_out, report);

	v4l2_requestbuffers req{};
	req.count = static_cast<uint32_t>(c->nbuf);
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	req.memory = V4L2_MEMORY_MMAP;
	if (xioctl(c->fd.get(), VIDIOC_REQBUFS, &req) < 0)
		return fail(c, "ioctl VIDIOC_REQBUFS", err_out, report);

	// Every buffer is mapped before any is queued; a failure partway leaves the earlier mappings
	// for fail to undo.
	for (int i = 0; i < c->nbuf; i++) {
		v4l2_buffer b = mmap_buffer(static_cast<uint32_t>(i));
		if (xioctl(c->fd.get(), VIDIOC_QUERYBUF, &b) < 0)
			return fail(c, "ioctl VIDIOC_QUERYBUF", err_out, report);
		void *p = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, c->fd.get(),
				 static_cast<off_t>(b.m.offset));
		if (p == MAP_FAILED)
			return fail(c, "mmap", err_out, report);
		c->bufs[i] = {p, b.length};
	}
	// All buffers go to the driver before STREAMON, so capture starts with every buffer available
	// to fill.
	for (int i = 0; i < c->nbuf; i++) {
		v4l2_buffer b = mmap_buffer(static_cast<uint32_t>(i));
		if (xioctl(c->fd.get(), VIDIOC_QBUF, &b) < 0)
			return fail(c, "ioctl VIDIOC_QBUF", err_out, report);
	}
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	if (xioctl(c->fd.get(), VIDIOC_STREAMON, &type) < 0)
		return fail(c, "ioctl VIDIOC_STREAMON", err_out, report);
	// Starting the dequeue clock at open lets the stall check measure silence from the open
	// itself.
	c->last_dequeue_us = qor_mono_us();
	return c;
}

void camcap_close(camcap *c)
{
	if (!c)
		return;
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	// A failed STREAMOFF is only printed; unmapping, closing and freeing still happen.
	if (xioctl(c->fd.get(), VIDIOC_STREAMOFF, &type) < 0)
		std::perror("ioctl VIDIOC_STREAMOFF");
	unmap_all(c);
	delete c;
}

int camcap_wait(const camcap *c, int64_t timeout_us)
{
	pollfd pfd = {c->fd.get(), POLLIN, 0};
	// poll counts in milliseconds; a wait shorter than one still waits one.
	int ms = timeout_us <= 0 ? 0 : static_cast<int>((timeout_us + 999) / 1000);
	int r = ::poll(&pfd, 1, ms);
	if (r < 0)
		return -errno;
	return r > 0 ? 1 : 0;
}

int camcap_dqbuf(camcap *c, camcap_frame *f)
{
	v4l2_buffer b = mmap_buffer(0);
	if (xioctl(c->fd.get(), VIDIOC_DQBUF, &b) < 0)
		return -errno;
	// The driver's index and byte count are not trusted beyond our own buffers.
	if (b.index >= static_cast<uint32_t>(c->nbuf) || !c->bufs[b.index].start)
		return -ERANGE;
	const camcap_buf &buf = c->bufs[b.index];
	f->index = b.index;
	f->data = static_cast<const uint8_t *>(buf.start);
	// Clamps to the mapping, e.g. bytesused 70000 in a 65536-byte buffer yields 65536.
	f->size = b.bytesused < buf.length ? b.bytesused : buf.length;
	f->ts_us = static_cast<int64_t>(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec;
	c->last_dequeue_us = qor_mono_us();
	return 0;
}

int camcap_qbuf(camcap *c, uint32_t index)
{
	v4l2_buffer b = mmap_buffer(index);
	return xioctl(c->fd.get(), VIDIOC_QBUF, &b) < 0 ? -errno : 0;
}

bool camcap_frame_due(const camcap *c, int64_t ts_us)
{
	// With a 33 ms interval and the last frame at 1000000 µs, a frame at 1033000 µs gives 33000 >=
	// 33000, so it is due. After open last_frame_us is 0, so any frame stamped at least one
	// interval after zero is due.
	return ts_us - c->last_frame_us >= static_cast<int64_t>(c->min_frame_interval_ms) * 1000;
}

namespace {

void print_error(const char *prefix, int err)
{
	// perror prints the message for errno, so the code is placed there first.
	errno = err;
	std::perror(prefix);
}

} // namespace

cam_frame *camcap_take_frame(camcap *c, int64_t wait_us)
{
	// A negative wait skips the poll and treats the device as ready.
	int r = wait_us < 0 ? 1 : camcap_wait(c, wait_us);
	if (r < 0 && r != -EINTR)
		print_error("select", -r);
	// A timeout, an interrupted wait and a failed wait all give no frame.
	if (r <= 0)
		return nullptr;
	camcap_frame fr;
	r = camcap_dqbuf(c, &fr);
	if (r < 0) {
		print_error("ioctl VIDIOC_DQBUF", -r);
		return nullptr;
	}
	cam_frame *f = nullptr;
	if (camcap_frame_due(c, fr.ts_us)) {
		c->last_frame_us = fr.ts_us;
		// Without memory the frame is skipped; its buffer still goes back below.
		f = rec_cam_alloc(fr.size);
		if (f) {
			f->match_state = REC_UNMATCHED;
			f->ts_us = fr.ts_us;
			f->width = c->width;
			f->height = c->height;
			std::memcpy(f->data, fr.data, fr.size);
		}
	}
	// The buffer is queued back whether the frame was copied, skipped as not due, or lost to
	// allocation.
	r = camcap_qbuf(c, fr.index);
	if (r < 0)
		print_error("ioctl VIDIOC_QBUF", -r);
	return f;
}
