// Test program for the device shim: makes the device calls of the station's programs, one
// command per line on standard input, one result line per command on standard output.
//
// Commands: open <path> <ro|ro-nb|rw|rw-nb> [open|open64|openat|open_2|open64_2|openat_2],
// close, cfg, ioctl <hex>, read <n> [chk], wait <select|pselect|poll|ppoll> <ms> [stdin],
// fmt <w> <h>, reqbufs <n>, querybuf <i>, mmap <i>, munmap <i>, qbuf <i>, dqbuf, streamon,
// streamoff, both <camera path> <n>, nop, quit. A failing call answers "err <ERRNO NAME>".
//
// "both" opens the encoder and the camera and takes n records and n frames on two threads,
// as the service's collection does, while a third thread opens and closes other files.
//
// Encoder records written by the tests carry their number in bytes 0-3 and a pattern from it
// in the rest, so that a read answers with the numbers it got ("ids=") or "bad".
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <linux/videodev2.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <thread>

// Declared here so that the open_2, open64_2, openat_2 and "read … chk" commands each call their
// own symbol rather than the plain open or read.
extern "C" int __open_2(const char *path, int flags);
extern "C" int __open64_2(const char *path, int flags);
extern "C" int __openat_2(int dirfd, const char *path, int flags);
extern "C" ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen);

namespace {

// The request code sent by cfg. The 20-byte reply it fills is decoded in cmd_cfg.
constexpr unsigned long kGetConfig = 0x8014650A;
// Size of one encoder record in bytes. A read is accepted only in whole multiples of it, for
// example 138 bytes for two records.
constexpr size_t kEvent = 69;

// The descriptor that every command except both acts on. open overwrites it and close leaves the
// number unchanged.
int g_fd = -1;
// querybuf fills length and offset, and mmap fills p. mmap, munmap and dqbuf read these fields
// back, and cmd_camera keeps every index below 32.
struct {
	uint32_t length, offset;
	void *p;
} g_bufs[32];

void reply(const std::string &s)
{
	// std::endl flushes each reply, so the process reading the pipe gets the line at once instead
	// of when the output buffer fills.
	std::cout << s << std::endl;
}

std::string err()
{
	// The symbolic name, such as EAGAIN, is what the tests compare against. An errno without a
	// known name prints as its number, for example "err 999".
	const char *n = strerrorname_np(errno);
	return std::string("err ") + (n ? n : std::to_string(errno));
}

uint32_t le32(const unsigned char *p)
{
	// Assembles the value the same way on any host byte order. Bytes 01 02 03 04 give 0x04030201.
	return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t le16(const unsigned char *p)
{
	return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t fnv1a(const unsigned char *p, size_t n)
{
	// 32-bit FNV-1a with its usual offset basis and prime. dqbuf prints it as the frame's
	// checksum.
	uint32_t h = 2166136261u;
	for (size_t i = 0; i < n; i++)
		h = (h ^ p[i]) * 16777619u;
	return h;
}

std::string cmd_open(std::istringstream &in)
{
	// entry keeps "open" when the line has no third word, because a failed string extraction
	// leaves it untouched.
	std::string path, mode, entry = "open";
	in >> path >> mode >> entry;
	int flags = O_CLOEXEC;
	if (mode == "ro")
		flags |= O_RDONLY;
	else if (mode == "ro-nb")
		flags |= O_RDONLY | O_NONBLOCK;
	else if (mode == "rw")
		flags |= O_RDWR;
	else if (mode == "rw-nb")
		flags |= O_RDWR | O_NONBLOCK;
	else
		return "usage";
	// AT_FDCWD makes openat resolve the path as open would. No mode is passed because the flags
	// never include O_CREAT.
	const char *p = path.c_str();
	if (entry == "open")
		g_fd = open(p, flags);
	else if (entry == "open64")
		g_fd = open64(p, flags);
	else if (entry == "openat")
		g_fd = openat(AT_FDCWD, p, flags);
	else if (entry == "open_2")
		g_fd = __open_2(p, flags);
	else if (entry == "open64_2")
		g_fd = __open64_2(p, flags);
	else if (entry == "openat_2")
		g_fd = __openat_2(AT_FDCWD, p, flags);
	else
		return "usage";
	// On failure g_fd is -1, so later commands fail with EBADF until an open succeeds.
	return g_fd < 0 ? err() : "ok";
}

std::string cmd_cfg()
{
	// Layout read below: a 32-bit field at 0, four 16-bit fields at 4 to 10, and 32-bit fields at
	// 12 and 16. Zeroing first makes any bytes the call leaves untouched print as 0.
	unsigned char c[20] = {};
	if (ioctl(g_fd, kGetConfig, c) < 0)
		return err();
	char out[160];
	snprintf(out, sizeof out, "cfg %" PRIu32 " %u %u %u %u %" PRIu32 " %" PRIu32, le32(c), le16(c + 4),
		 le16(c + 6), le16(c + 8), le16(c + 10), le32(c + 12), le32(c + 16));
	return out;
}

std::string cmd_read(std::istringstream &in)
{
	size_t n = 0;
	std::string how;
	in >> n >> how;
	unsigned char buf[4096] = {};
	// Larger counts are refused before the call so that read cannot write past buf.
	if (n > sizeof buf)
		return "usage";
	ssize_t r = how == "chk" ? __read_chk(g_fd, buf, n, sizeof buf) : read(g_fd, buf, n);
	if (r < 0)
		return err();
	std::string out = "read " + std::to_string(r);
	// A count that is not a multiple of 69 means part of a record was handed out. A count of 0
	// passes and prints "read 0".
	if (r % kEvent)
		return out + " bad";
	for (ssize_t i = 0; i < r; i += kEvent) {
		const unsigned char *e = buf + i;
		uint32_t id = le32(e);
		// Byte k of record id must equal id*7+k truncated to 8 bits. For id 2, byte 4 must be 18.
		for (size_t k = 4; k < kEvent; k++)
			if (e[k] != static_cast<unsigned char>(id * 7 + k))
				return out + " bad";
		// The first id gets the " ids=" prefix and later ones get commas, giving "read 138
		// ids=1,2".
		out += (i ? "," : " ids=") + std::to_string(id);
	}
	return out;
}

std::string cmd_wait(std::istringstream &in)
{
	std::string call, extra;
	int ms = 0;
	in >> call >> ms >> extra;
	bool with_stdin = extra == "stdin";
	int rc, dev = 0, inr = 0, ev = 0;
	if (call == "select" || call == "pselect") {
		fd_set r;
		FD_ZERO(&r);
		FD_SET(g_fd, &r);
		if (with_stdin)
			FD_SET(0, &r);
		if (call == "select") {
			// Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}.
			timeval tv{ms / 1000, (ms % 1000) * 1000};
			rc = select(g_fd + 1, &r, nullptr, nullptr, &tv);
		} else {
			// The same split in nanoseconds: 1500 becomes {1, 500000000}.
			timespec ts{ms / 1000, (ms % 1000) * 1000000L};
			rc = pselect(g_fd + 1, &r, nullptr, nullptr, &ts, nullptr);
		}
		// The set is read only after a positive count, so on a timeout dev and in stay 0 and the
		// select forms always report ev=0.
		if (rc > 0) {
			dev = FD_ISSET(g_fd, &r);
			inr = with_stdin && FD_ISSET(0, &r);
		}
	} else if (call == "poll" || call == "ppoll") {
		// The stdin entry is always built but is passed only when n is 2.
		pollfd p[2] = {{g_fd, POLLIN, 0}, {0, POLLIN, 0}};
		nfds_t n = with_stdin ? 2 : 1;
		if (call == "poll") {
			rc = poll(p, n, ms);
		} else {
			timespec ts{ms / 1000, (ms % 1000) * 1000000L};
			rc = ppoll(p, n, &ts, nullptr);
		}
		// On a timeout poll leaves each revents at 0, so dev, in and ev all report 0.
		ev = p[0].revents;
		dev = p[0].revents != 0;
		inr = with_stdin && p[1].revents != 0;
	} else {
		return "usage";
	}
	if (rc < 0)
		return err();
	char out[96];
	snprintf(out, sizeof out, "wait %d dev=%d in=%d ev=0x%x", rc, dev, inr, ev);
	return out;
}

std::string cmd_fmt(std::istringstream &in)
{
	v4l2_format f{};
	f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	in >> f.fmt.pix.width >> f.fmt.pix.height;
	f.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
	f.fmt.pix.field = V4L2_FIELD_ANY;
	if (ioctl(g_fd, VIDIOC_S_FMT, &f) < 0)
		return err();
	char fourcc[5] = {};
	// The four-character code is copied as raw bytes and printed as text, for example MJPG.
	memcpy(fourcc, &f.fmt.pix.pixelformat, 4);
	char out[96];
	snprintf(out, sizeof out, "fmt %u %u %u %s", f.fmt.pix.width, f.fmt.pix.height, f.fmt.pix.sizeimage, fourcc);
	return out;
}

v4l2_buffer buf_arg(unsigned index)
{
	v4l2_buffer b{};
	b.index = index;
	b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	// Every buffer call uses memory-mapped capture buffers. DQBUF overwrites index with the buffer
	// it hands back.
	b.memory = V4L2_MEMORY_MMAP;
	return b;
}

std::string cmd_camera(const std::string &cmd, std::istringstream &in)
{
	unsigned i = 0;
	in >> i;
	// The bound protects g_bufs and also applies to the reqbufs count. Commands without a number
	// parse i as 0.
	if (i >= 32)
		return "usage";
	if (cmd == "reqbufs") {
		v4l2_requestbuffers rb{};
		rb.count = i;
		rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		rb.memory = V4L2_MEMORY_MMAP;
		if (ioctl(g_fd, VIDIOC_REQBUFS, &rb) < 0)
			return err();
		// Reports the count the driver granted, which can be lower than asked, for example
		// "reqbufs 2" after asking for 4.
		return "reqbufs " + std::to_string(rb.count);
	}
	if (cmd == "querybuf") {
		v4l2_buffer b = buf_arg(i);
		if (ioctl(g_fd, VIDIOC_QUERYBUF, &b) < 0)
			return err();
		g_bufs[i].length = b.length;
		g_bufs[i].offset = b.m.offset;
		return "buf " + std::to_string(i) + " " + std::to_string(b.length);
	}
	if (cmd == "mmap") {
		// Uses the length and offset saved by querybuf, so querybuf must come before mmap for the
		// same index.
		void *p = mmap(nullptr, g_bufs[i].length, PROT_READ | PROT_WRITE, MAP_SHARED, g_fd, g_bufs[i].offset);
		if (p == MAP_FAILED)
			return err();
		g_bufs[i].p = p;
		return "ok";
	}
	if (cmd == "munmap") {
		if (munmap(g_bufs[i].p, g_bufs[i].length) < 0)
			return err();
		// Cleared so that dqbuf answers "bad buffer" for a frame in an unmapped buffer.
		g_bufs[i].p = nullptr;
		return "ok";
	}
	if (cmd == "qbuf") {
		v4l2_buffer b = buf_arg(i);
		return ioctl(g_fd, VIDIOC_QBUF, &b) < 0 ? err() : "ok";
	}
	if (cmd == "dqbuf") {
		v4l2_buffer b = buf_arg(0);
		if (ioctl(g_fd, VIDIOC_DQBUF, &b) < 0)
			return err();
		// Checks that the index is in range, the buffer is mapped and bytesused fits before
		// hashing the mapping.
		if (b.index >= 32 || !g_bufs[b.index].p || b.bytesused > g_bufs[b.index].length)
			return "bad buffer";
		char out[160];
		// The timestamp prints with six zero-padded microsecond digits: {7, 0} becomes "7.000000".
		// mono is 1 only when the timestamp type bits say monotonic.
		snprintf(out, sizeof out, "frame %u %u %lld.%06ld %u %08x mono=%d", b.index, b.bytesused,
			 static_cast<long long>(b.timestamp.tv_sec), static_cast<long>(b.timestamp.tv_usec), b.sequence,
			 fnv1a(static_cast<const unsigned char *>(g_bufs[b.index].p), b.bytesused),
			 (b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
		return out;
	}
	// STREAMON and STREAMOFF take a pointer to the buffer type.
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	if (cmd == "streamon")
		return ioctl(g_fd, VIDIOC_STREAMON, &type) < 0 ? err() : "ok";
	if (cmd == "streamoff")
		return ioctl(g_fd, VIDIOC_STREAMOFF, &type) < 0 ? err() : "ok";
	// An unrecognised name with a number of 32 or more answers "usage" instead, because of the
	// bound check above.
	return "unknown";
}

// Waits at most 1 ms for fd, as the collection loop does.
bool readable_1ms(int fd)
{
	fd_set r;
	FD_ZERO(&r);
	FD_SET(fd, &r);
	timeval tv{0, 1000};
	// With a single descriptor in the set, 1 means ready, while a timeout or an error both give
	// false.
	return select(fd + 1, &r, nullptr, nullptr, &tv) == 1;
}

// Frames written by the tests for this command carry their number in bytes 0-3.
std::string cmd_both(std::istringstream &in)
{
	std::string cam_path;
	unsigned n = 0;
	in >> cam_path >> n;
	// Non-blocking, so a read after a positive select never waits for the rest of a record.
	int enc = open("/dev/tachio-encoder", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (enc < 0)
		return err();
	int cam = open(cam_path.c_str(), O_RDWR | O_CLOEXEC);
	if (cam < 0)
		return err();
	v4l2_format f{};
	f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	f.fmt.pix.width = 64;
	f.fmt.pix.height = 48;
	f.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
	v4l2_requestbuffers rb{};
	rb.count = 4;
	rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	rb.memory = V4L2_MEMORY_MMAP;
	// The format is fixed at 64x48 MJPEG. Exactly four buffers must be granted because maps holds
	// four.
	if (ioctl(cam, VIDIOC_S_FMT, &f) < 0 || ioctl(cam, VIDIOC_REQBUFS, &rb) < 0 || rb.count != 4)
		return err();
	void *maps[4];
	// Each buffer is queried, mapped and queued before STREAMON.
	for (unsigned i = 0; i < 4; i++) {
		v4l2_buffer b = buf_arg(i);
		if (ioctl(cam, VIDIOC_QUERYBUF, &b) < 0)
			return err();
		maps[i] = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, cam, b.m.offset);
		if (maps[i] == MAP_FAILED || ioctl(cam, VIDIOC_QBUF, &b) < 0)
			return err();
	}
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	if (ioctl(cam, VIDIOC_STREAMON, &type) < 0)
		return err();

	// done stops only the third thread. The encoder and camera threads stop after n items or on a
	// failed call.
	std::atomic<bool> done{false};
	unsigned records = 0, frames = 0;
	bool records_ordered = true, frames_ordered = true;
	std::thread encoder([&] {
		// Holds five records.
		unsigned char buf[345];
		while (records < n) {
			if (!readable_1ms(enc))
				continue;
			// Readable means a whole record or the end of the feed.
			ssize_t r = read(enc, buf, sizeof buf);
			// End of feed (0) or an error such as EIO ends the thread early, leaving records short
			// of n.
			if (r <= 0)
				break;
			// Counts only whole records. Each must carry the next number 1, 2, 3…, and a mismatch
			// still advances the count.
			for (ssize_t i = 0; i + static_cast<ssize_t>(kEvent) <= r; i += kEvent)
				records_ordered &= le32(buf + i) == ++records;
		}
	});
	std::thread camera([&] {
		while (frames < n) {
			if (!readable_1ms(cam))
				continue;
			v4l2_buffer b = buf_arg(0);
			if (ioctl(cam, VIDIOC_DQBUF, &b) < 0)
				break;
			// The frame's first four bytes must hold the next number. Requeueing right after lets
			// the four buffers cycle.
			frames_ordered &= b.bytesused >= 4 && le32(static_cast<unsigned char *>(maps[b.index])) == ++frames;
			if (ioctl(cam, VIDIOC_QBUF, &b) < 0)
				break;
		}
	});
	std::thread other([&] {
		// Opens and closes another file in a loop while the two device threads run.
		while (!done)
			close(open("/dev/null", O_RDONLY | O_CLOEXEC));
	});
	encoder.join();
	camera.join();
	// Set only after both readers have joined, so the third thread runs for the whole collection.
	done = true;
	other.join();
	ioctl(cam, VIDIOC_STREAMOFF, &type);
	for (void *m : maps)
		munmap(m, f.fmt.pix.sizeimage);
	close(cam);
	close(enc);
	// For example "both 200 200 ordered". Any out-of-sequence record or frame makes it
	// "disordered".
	return "both " + std::to_string(records) + " " + std::to_string(frames) + (records_ordered && frames_ordered ? " ordered" : " disordered");
}

} // namespace

int main()
{
	std::string line;
	// Reads one command per line and writes exactly one reply per command. quit or end of input
	// stops the loop.
	while (std::getline(std::cin, line)) {
		std::istringstream in(line);
		std::string cmd;
		in >> cmd;
		if (cmd == "quit")
			break;
		if (cmd == "nop")
			reply("ok");
		else if (cmd == "open")
			reply(cmd_open(in));
		else if (cmd == "close")
			reply(close(g_fd) < 0 ? err() : "ok");
		else if (cmd == "cfg")
			reply(cmd_cfg());
		else if (cmd == "ioctl") {
			unsigned long req = 0;
			in >> std::hex >> req;
			unsigned char arg[256] = {};
			// The result is "ok" or "err NAME" only, so nothing the call wrote into arg is shown.
			reply(ioctl(g_fd, req, arg) < 0 ? err() : "ok");
		} else if (cmd == "read")
			reply(cmd_read(in));
		else if (cmd == "wait")
			reply(cmd_wait(in));
		else if (cmd == "both")
			reply(cmd_both(in));
		else if (cmd == "fmt")
			reply(cmd_fmt(in));
		else
			reply(cmd_camera(cmd, in));
	}
	return 0;
}
