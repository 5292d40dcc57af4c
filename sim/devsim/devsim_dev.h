// The shim's emulated devices: settings from the environment, the device interface and the
// table of descriptors that belong to the shim.
//
// Lock order: the descriptor table, then the camera mapping table, then a device's own lock.
#pragma once

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <sys/types.h>

struct devsim_settings {
	std::string encoder_socket; // DEVSIM_ENCODER, empty: encoder not emulated
	std::string camera_socket;  // DEVSIM_CAMERA, empty: camera not emulated
	std::string camera_path;    // DEVSIM_CAMERA_PATH, default "/dev/video0"
	unsigned camera_buffers;    // DEVSIM_CAMERA_BUFFERS, default 4
	bool any;                   // something is emulated at all
};

// Read once from the environment, on first use.
const devsim_settings &devsim_settings_get();

// One open emulated device. The descriptor the program holds is the connected feed socket.
// Methods return 0 or a count on success and a negative errno on failure.
class devsim_dev {
public:
	explicit devsim_dev(int fd) : fd_(fd) {}
	virtual ~devsim_dev() = default;
	devsim_dev(const devsim_dev &) = delete;
	devsim_dev &operator=(const devsim_dev &) = delete;

	virtual ssize_t read(void *buf, size_t n) = 0;
	virtual int ioctl(unsigned long request, void *arg) = 0;
	// Readiness from the device's own state (never from the raw socket alone), after pulling
	// what the feed has sent when `pump` is set. *watch is set when more feed data could
	// change it, i.e. the socket is worth waiting on. Pumping costs a receive call, so a
	// waiter pumps only when the socket said it holds something.
	virtual short poll_state(short events, bool pump, bool *watch) = 0;
	virtual void *mmap(void *addr, size_t len, int prot, int flags, off_t off, int *err);
	// Called once, before the socket is closed: release what the device holds.
	virtual void closing() {}

protected:
	bool nonblocking() const;
	const int fd_;
};

// Connects a stream socket to the feed at path; O_CLOEXEC and O_NONBLOCK of flags carry over
// to the descriptor. Returns the descriptor or a negative errno.
int devsim_dev_connect(const char *path, int flags);
// Receives exactly n bytes within timeout_ms: 0, -EIO when the feed closed first, -ETIMEDOUT.
int devsim_dev_recv_exact(int fd, void *buf, size_t n, int timeout_ms);
// Closes a feed socket that never became a device.
void devsim_dev_close_unregistered(int fd);
// Waits until fd is readable (timeout_ms < 0: no limit): 1 readable, 0 timeout, or -errno.
int devsim_dev_wait_readable(int fd, int timeout_ms);

// Descriptor table. register takes the device; close removes it and closes the socket in one
// step, so a descriptor number reused by another thread's open is never mistaken for ours.
int devsim_dev_register(int fd, std::shared_ptr<devsim_dev> dev);
// Registers the device that make() builds for the connected fd. Returns fd, or a negative
// errno after closing fd.
template <typename Make>
int devsim_dev_adopt(int fd, Make make)
{
	int rc;
	try {
		rc = devsim_dev_register(fd, make());
	} catch (const std::bad_alloc &) {
		rc = -ENOMEM;
	}
	if (rc < 0) {
		devsim_dev_close_unregistered(fd);
		return rc;
	}
	return fd;
}
bool devsim_dev_maybe_ours(int fd);
bool devsim_dev_any_live();
std::shared_ptr<devsim_dev> devsim_dev_lookup(int fd);
// Returns -2 when fd is not ours; otherwise the real close's result (errno set on -1).
int devsim_dev_close(int fd);

// Converts an internal result (negative errno) into the C library convention.
template <typename T>
T devsim_ret(T v)
{
	if (v < 0) {
		errno = static_cast<int>(-v);
		return -1;
	}
	return v;
}
