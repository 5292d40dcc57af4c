// The emulated V4L2 camera.
#include "devsim_camera.h"

#include "devsim_dev.h"
#include "devsim_real.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <linux/videodev2.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kMaxSide = 8192;

uint32_t le32(const unsigned char *p)
{
	return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

int64_t le64(const unsigned char *p)
{
	return static_cast<int64_t>(uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32);
}

size_t page_round(size_t n)
{
	size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	return (n + page - 1) / page * page;
}

class camera;

// The program's mappings of camera buffers, by start address, so that munmap can tell the
// device a buffer is no longer mapped (REQBUFS refuses to free mapped buffers).
struct mapping {
	std::weak_ptr<camera> cam;
	unsigned index;
	unsigned generation;
};
constinit std::mutex g_maps_mu;
std::atomic<int> g_maps_live{0};
std::map<uintptr_t, mapping> &maps()
{
	static auto *m = new std::map<uintptr_t, mapping>;
	return *m;
}

class camera final : public devsim_dev, public std::enable_shared_from_this<camera> {
public:
	camera(int fd, unsigned max_buffers) : devsim_dev(fd), max_buffers_(max_buffers) {}
	~camera() override { release_buffers_locked(); }

	ssize_t read(void *, size_t) override { return -EINVAL; }
	int ioctl(unsigned long request, void *arg) override;
	short poll_state(short events, bool pump, bool *watch) override;
	void *mmap(void *addr, size_t len, int prot, int flags, off_t off, int *err) override;
	void closing() override;
	void unmapped(unsigned index, unsigned generation);

private:
	enum class bstate { dequeued, queued, filling, done };
	struct buffer {
		int memfd = -1;
		unsigned char *base = nullptr; // the shim's own mapping, where frames are written
		size_t mapped_len = 0;
		uint32_t offset = 0;
		bstate state = bstate::dequeued;
		uint32_t bytesused = 0;
		int64_t ts_us = 0;
		uint32_t sequence = 0;
		int maps = 0; // the program's mappings
	};

	int querycap(v4l2_capability *cap);
	int fmt(v4l2_format *f, bool set);
	int reqbufs(v4l2_requestbuffers *rb);
	int querybuf(v4l2_buffer *b);
	int qbuf(v4l2_buffer *b);
	int dqbuf(v4l2_buffer *b, std::unique_lock<std::mutex> &lk);
	int streamon(const int *type);
	int streamoff(const int *type);
	void fill(unsigned index, v4l2_buffer *b) const;
	void return_all_locked();
	void release_buffers_locked();
	void pump_locked();
	bool frame_possible_locked() const;

	std::mutex mu_;
	const unsigned max_buffers_;
	uint32_t width_ = 640, height_ = 480;
	std::vector<buffer> bufs_;
	unsigned generation_ = 0; // bumped whenever the buffer set changes
	std::deque<unsigned> queued_, done_;
	bool streaming_ = false;
	bool eof_ = false;
	bool closed_ = false;

	// The frame being received from the feed.
	unsigned char hdr_[kDevsimFrameHeaderSize];
	size_t hdr_got_ = 0;
	bool in_payload_ = false;
	int target_ = -1; // buffer receiving the payload, -1 while it is being dropped
	uint32_t size_ = 0, filled_ = 0;
	int64_t ts_us_ = 0;
	uint32_t frame_seq_ = 0, next_seq_ = 0;

	uint32_t sizeimage() const { return width_ * height_ * 2; }
};

bool valid_type(uint32_t type)
{
	return type == V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

int camera::ioctl(unsigned long request, void *arg)
{
	switch (static_cast<uint32_t>(request)) {
	case VIDIOC_QUERYCAP:
	case VIDIOC_G_FMT:
	case VIDIOC_S_FMT:
	case VIDIOC_REQBUFS:
	case VIDIOC_QUERYBUF:
	case VIDIOC_QBUF:
	case VIDIOC_DQBUF:
	case VIDIOC_STREAMON:
	case VIDIOC_STREAMOFF:
		if (!arg)
			return -EFAULT;
		break;
	default:
		return -ENOTTY;
	}
	std::unique_lock lk(mu_);
	switch (static_cast<uint32_t>(request)) {
	case VIDIOC_QUERYCAP:
		return querycap(static_cast<v4l2_capability *>(arg));
	case VIDIOC_G_FMT:
		return fmt(static_cast<v4l2_format *>(arg), false);
	case VIDIOC_S_FMT:
		return fmt(static_cast<v4l2_format *>(arg), true);
	case VIDIOC_REQBUFS:
		return reqbufs(static_cast<v4l2_requestbuffers *>(arg));
	case VIDIOC_QUERYBUF:
		return querybuf(static_cast<v4l2_buffer *>(arg));
	case VIDIOC_QBUF:
		return qbuf(static_cast<v4l2_buffer *>(arg));
	case VIDIOC_DQBUF:
		return dqbuf(static_cast<v4l2_buffer *>(arg), lk);
	case VIDIOC_STREAMON:
		return streamon(static_cast<const int *>(arg));
	case VIDIOC_STREAMOFF:
		return streamoff(static_cast<const int *>(arg));
	default:
		return -ENOTTY;
	}
}

int camera::querycap(v4l2_capability *cap)
{
	memset(cap, 0, sizeof *cap);
	snprintf(reinterpret_cast<char *>(cap->driver), sizeof cap->driver, "devsim");
	snprintf(reinterpret_cast<char *>(cap->card), sizeof cap->card, "devsim camera");
	snprintf(reinterpret_cast<char *>(cap->bus_info), sizeof cap->bus_info, "platform:devsim");
	cap->version = (6u << 16) | (1u << 8);
	cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
	cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
	return 0;
}

int camera::fmt(v4l2_format *f, bool set)
{
	if (!valid_type(f->type))
		return -EINVAL;
	if (set) {
		if (!bufs_.empty())
			return -EBUSY;
		// Like a driver, adjust what cannot be delivered instead of refusing it; the sizes
		// only matter for the buffer length.
		width_ = std::clamp<uint32_t>(f->fmt.pix.width, 1, kMaxSide);
		height_ = std::clamp<uint32_t>(f->fmt.pix.height, 1, kMaxSide);
	}
	v4l2_pix_format &p = f->fmt.pix;
	memset(&f->fmt, 0, sizeof f->fmt);
	p.width = width_;
	p.height = height_;
	p.pixelformat = V4L2_PIX_FMT_MJPEG;
	p.field = V4L2_FIELD_NONE;
	p.sizeimage = sizeimage();
	p.colorspace = V4L2_COLORSPACE_JPEG;
	return 0;
}

int camera::reqbufs(v4l2_requestbuffers *rb)
{
	if (!valid_type(rb->type) || rb->memory != V4L2_MEMORY_MMAP)
		return -EINVAL;
	if (streaming_)
		return -EBUSY;
	for (const buffer &b : bufs_)
		if (b.maps > 0)
			return -EBUSY;
	release_buffers_locked();
	unsigned n = std::min(rb->count, max_buffers_);
	size_t len = page_round(sizeimage());
	try {
		bufs_.resize(n);
	} catch (const std::bad_alloc &) {
		return -ENOMEM;
	}
	for (unsigned i = 0; i < n; i++) {
		buffer &b = bufs_[i];
		b.memfd = memfd_create("devsim-camera", MFD_CLOEXEC);
		if (b.memfd < 0 || ftruncate(b.memfd, static_cast<off_t>(len)) < 0) {
			int e = errno;
			release_buffers_locked();
			return -e;
		}
		void *p = devsim_real_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, b.memfd, 0);
		if (p == MAP_FAILED) {
			int e = errno;
			release_buffers_locked();
			return -e;
		}
		b.base = static_cast<unsigned char *>(p);
		b.mapped_len = len;
		b.offset = static_cast<uint32_t>(i * len);
	}
	rb->count = n;
	rb->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
	return 0;
}

void camera::fill(unsigned index, v4l2_buffer *b) const
{
	const buffer &s = bufs_[index];
	memset(b, 0, sizeof *b);
	b->index = index;
	b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	b->memory = V4L2_MEMORY_MMAP;
	b->field = V4L2_FIELD_NONE;
	b->m.offset = s.offset;
	b->length = sizeimage();
	b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
	if (s.maps > 0)
		b->flags |= V4L2_BUF_FLAG_MAPPED;
	if (s.state == bstate::queued || s.state == bstate::filling)
		b->flags |= V4L2_BUF_FLAG_QUEUED;
	if (s.state == bstate::done)
		b->flags |= V4L2_BUF_FLAG_DONE;
	b->bytesused = s.bytesused;
	b->sequence = s.sequence;
	// Floor division keeps tv_usec in 0..999999 also for times before the epoch of the clock.
	int64_t sec = s.ts_us / 1000000, usec = s.ts_us % 1000000;
	if (usec < 0) {
		sec -= 1;
		usec += 1000000;
	}
	b->timestamp.tv_sec = sec;
	b->timestamp.tv_usec = usec;
}

int camera::querybuf(v4l2_buffer *b)
{
	if (!valid_type(b->type) || b->index >= bufs_.size())
		return -EINVAL;
	fill(b->index, b);
	return 0;
}

int camera::qbuf(v4l2_buffer *b)
{
	if (!valid_type(b->type) || b->memory != V4L2_MEMORY_MMAP || b->index >= bufs_.size())
		return -EINVAL;
	buffer &s = bufs_[b->index];
	if (s.state != bstate::dequeued)
		return -EINVAL;
	s.state = bstate::queued;
	s.bytesused = 0;
	queued_.push_back(b->index);
	fill(b->index, b);
	return 0;
}

// Whether a frame can still reach a buffer without the program queueing another one.
bool camera::frame_possible_locked() const
{
	return !queued_.empty() || (in_payload_ && target_ >= 0);
}

int camera::dqbuf(v4l2_buffer *b, std::unique_lock<std::mutex> &lk)
{
	if (!valid_type(b->type) || b->memory != V4L2_MEMORY_MMAP)
		return -EINVAL;
	for (;;) {
		if (!streaming_ || closed_)
			return -EINVAL;
		pump_locked();
		if (!done_.empty()) {
			unsigned i = done_.front();
			done_.pop_front();
			bufs_[i].state = bstate::dequeued;
			fill(i, b);
			return 0;
		}
		// A camera that has gone away: fail rather than wait for ever.
		if (eof_)
			return -EIO;
		if (nonblocking())
			return -EAGAIN;
		// Nothing queued: no frame could ever come, so waiting would hang a single-threaded
		// program for good.
		if (!frame_possible_locked())
			return -EINVAL;
		lk.unlock();
		int w = devsim_dev_wait_readable(fd_, -1);
		lk.lock();
		if (w < 0)
			return w;
	}
}

int camera::streamon(const int *type)
{
	if (!valid_type(static_cast<uint32_t>(*type)) || bufs_.empty())
		return -EINVAL;
	streaming_ = true;
	return 0;
}

int camera::streamoff(const int *type)
{
	if (!valid_type(static_cast<uint32_t>(*type)))
		return -EINVAL;
	streaming_ = false;
	return_all_locked();
	return 0;
}

// Every buffer back to the program, as STREAMOFF does; a frame being received is dropped.
void camera::return_all_locked()
{
	for (buffer &b : bufs_)
		b.state = bstate::dequeued;
	queued_.clear();
	done_.clear();
	target_ = -1;
}

void camera::release_buffers_locked()
{
	return_all_locked();
	for (buffer &b : bufs_) {
		if (b.base)
			(void)devsim_real_munmap(b.base, b.mapped_len);
		if (b.memfd >= 0)
			(void)devsim_real_close(b.memfd);
	}
	bufs_.clear();
	generation_++;
}

// Takes what the feed has sent, without waiting, into the queued buffers.
void camera::pump_locked()
{
	unsigned char scratch[16384];
	// Set when a receive gave less than asked: the stream socket held no more, so
	// another receive would only fail with EAGAIN. A frame just completed is still
	// handed over.
	bool drained = false;
	while (!eof_ && !closed_) {
		ssize_t r;
		size_t asked;
		if (!in_payload_) {
			// Leave the next frame in the feed until a buffer can take it.
			if (!streaming_ || queued_.empty() || drained)
				return;
			asked = sizeof hdr_ - hdr_got_;
			r = recv(fd_, hdr_ + hdr_got_, asked, MSG_DONTWAIT);
			if (r > 0) {
				hdr_got_ += static_cast<size_t>(r);
				if (hdr_got_ < sizeof hdr_) {
					drained = true;
					continue;
				}
				hdr_got_ = 0;
				size_ = le32(hdr_);
				ts_us_ = le64(hdr_ + 8);
				filled_ = 0;
				frame_seq_ = next_seq_++;
				in_payload_ = true;
				target_ = -1;
				unsigned t = queued_.front();
				// A frame is never cut: one that does not fit is dropped whole.
				if (size_ <= sizeimage()) {
					queued_.pop_front();
					bufs_[t].state = bstate::filling;
					target_ = static_cast<int>(t);
				}
			}
		} else if (filled_ == size_) {
			if (target_ >= 0) {
				buffer &b = bufs_[static_cast<unsigned>(target_)];
				b.state = bstate::done;
				b.bytesused = size_;
				b.ts_us = ts_us_;
				b.sequence = frame_seq_;
				done_.push_back(static_cast<unsigned>(target_));
			}
			in_payload_ = false;
			target_ = -1;
			continue;
		} else {
			if (drained)
				return;
			// A dropped frame's bytes go through the scratch buffer.
			size_t left = size_ - filled_;
			const bool keep = target_ >= 0;
			unsigned char *dst = keep ? bufs_[static_cast<unsigned>(target_)].base + filled_ : scratch;
			asked = keep ? left : std::min(left, sizeof scratch);
			r = recv(fd_, dst, asked, MSG_DONTWAIT);
			if (r > 0)
				filled_ += static_cast<uint32_t>(r);
		}
		if (r > 0) {
			drained = static_cast<size_t>(r) < asked;
			continue;
		}
		if (r < 0 && errno == EINTR)
			continue;
		if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
			// The feed has gone: a frame cut short is lost, its buffer is queued again.
			eof_ = true;
			if (in_payload_ && target_ >= 0) {
				bufs_[static_cast<unsigned>(target_)].state = bstate::queued;
				queued_.push_front(static_cast<unsigned>(target_));
			}
			in_payload_ = false;
			target_ = -1;
		}
		return;
	}
}

short camera::poll_state(short events, bool pump, bool *watch)
{
	std::lock_guard lk(mu_);
	if (pump)
		pump_locked();
	*watch = false;
	if (streaming_ && !done_.empty())
		return events & (POLLIN | POLLRDNORM);
	// After the feed has closed nothing more will come: stay quiet, as a camera that
	// stopped sending does. Without a queued buffer the feed cannot move either.
	if (eof_ || closed_ || !streaming_)
		return 0;
	*watch = frame_possible_locked();
	return 0;
}

void *camera::mmap(void *addr, size_t len, int prot, int flags, off_t off, int *err)
{
	std::lock_guard mg(g_maps_mu);
	std::lock_guard lk(mu_);
	auto it = std::find_if(bufs_.begin(), bufs_.end(),
			       [off](const buffer &b) { return static_cast<off_t>(b.offset) == off; });
	// Buffers are shared with the device: a private mapping would never see a frame.
	if (it == bufs_.end() || !(flags & MAP_SHARED) || len == 0 || len > it->mapped_len) {
		*err = EINVAL;
		return MAP_FAILED;
	}
	void *p = devsim_real_mmap(addr, len, prot, flags, it->memfd, 0);
	if (p == MAP_FAILED) {
		*err = errno;
		return MAP_FAILED;
	}
	try {
		maps()[reinterpret_cast<uintptr_t>(p)] = {weak_from_this(), static_cast<unsigned>(it - bufs_.begin()),
							  generation_};
	} catch (const std::bad_alloc &) {
		(void)devsim_real_munmap(p, len);
		*err = ENOMEM;
		return MAP_FAILED;
	}
	g_maps_live.fetch_add(1, std::memory_order_release);
	it->maps++;
	return p;
}

void camera::unmapped(unsigned index, unsigned generation)
{
	std::lock_guard lk(mu_);
	if (generation == generation_ && index < bufs_.size() && bufs_[index].maps > 0)
		bufs_[index].maps--;
}

void camera::closing()
{
	{
		// The program's mappings stay valid until it unmaps them (the pages live as long as
		// a mapping does); only the bookkeeping goes.
		std::lock_guard mg(g_maps_mu);
		for (auto it = maps().begin(); it != maps().end();) {
			std::shared_ptr<camera> c = it->second.cam.lock();
			if (c.get() == this) {
				it = maps().erase(it);
				g_maps_live.fetch_sub(1, std::memory_order_release);
			} else {
				++it;
			}
		}
	}
	std::lock_guard lk(mu_);
	closed_ = true;
	streaming_ = false;
	release_buffers_locked();
}

} // namespace

int devsim_camera_open(const char *socket_path, int flags, unsigned buffers)
{
	int fd = devsim_dev_connect(socket_path, flags);
	if (fd < 0)
		return fd;
	return devsim_dev_adopt(fd, [&] { return std::make_shared<camera>(fd, buffers); });
}

bool devsim_camera_maps_live()
{
	return g_maps_live.load(std::memory_order_acquire) > 0;
}

int devsim_camera_munmap(void *addr, size_t len)
{
	std::lock_guard mg(g_maps_mu);
	int rc = devsim_real_munmap(addr, len);
	if (rc != 0)
		return rc;
	uintptr_t a = reinterpret_cast<uintptr_t>(addr);
	auto it = maps().lower_bound(a);
	while (it != maps().end() && it->first - a < len) {
		if (std::shared_ptr<camera> cam = it->second.cam.lock())
			cam->unmapped(it->second.index, it->second.generation);
		it = maps().erase(it);
		g_maps_live.fetch_sub(1, std::memory_order_release);
	}
	return rc;
}
