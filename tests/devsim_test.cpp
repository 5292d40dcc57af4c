// The device shim under a probe program: encoder and camera calls against feeds served here.
#include "base/unique_fd.h"
#include "devsim_preload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace {

using bytes = std::string;
using clk = std::chrono::steady_clock;

constexpr size_t kEvent = 69;

void put_le(bytes &b, uint64_t v, int n)
{
	for (int i = 0; i < n; i++)
		b.push_back(static_cast<char>(v >> (8 * i)));
}

bytes enc_config(uint32_t spr, uint16_t ppr, uint16_t spp, uint16_t rim, uint16_t storages, uint32_t value,
		 uint32_t monotime)
{
	bytes b;
	put_le(b, spr, 4);
	put_le(b, ppr, 2);
	put_le(b, spp, 2);
	put_le(b, rim, 2);
	put_le(b, storages, 2);
	put_le(b, value, 4);
	put_le(b, monotime, 4);
	return b;
}

// The probe checks this pattern and answers with the record numbers.
bytes enc_event(uint32_t id)
{
	bytes b;
	put_le(b, id, 4);
	for (size_t k = 4; k < kEvent; k++)
		b.push_back(static_cast<char>(id * 7 + k));
	return b;
}

bytes enc_events(uint32_t first, uint32_t last)
{
	bytes b;
	for (uint32_t id = first; id <= last; id++)
		b += enc_event(id);
	return b;
}

bytes jpeg(size_t n, char seed)
{
	bytes b;
	for (size_t i = 0; i < n; i++)
		b.push_back(static_cast<char>(seed + i * 13));
	return b;
}

bytes cam_frame(const bytes &data, int64_t ts_us)
{
	bytes b;
	put_le(b, data.size(), 4);
	put_le(b, 0, 4);
	put_le(b, static_cast<uint64_t>(ts_us), 8);
	return b + data;
}

std::string fnv1a(const bytes &b)
{
	uint32_t h = 2166136261u;
	for (unsigned char c : b)
		h = (h ^ c) * 16777619u;
	char out[16];
	snprintf(out, sizeof out, "%08x", h);
	return out;
}

void send_all(int fd, const bytes &b)
{
	size_t off = 0;
	while (off < b.size()) {
		ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
		ASSERT_GT(n, 0) << strerror(errno);
		off += static_cast<size_t>(n);
	}
}

struct temp_dir {
	std::string path;
	temp_dir()
	{
		char t[] = "/tmp/devsim.XXXXXX";
		path = mkdtemp(t);
	}
	~temp_dir()
	{
		if (DIR *d = opendir(path.c_str())) {
			while (dirent *e = readdir(d))
				if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
					unlink((path + "/" + e->d_name).c_str());
			closedir(d);
		}
		rmdir(path.c_str());
	}
};

sockaddr_un unix_addr(const std::string &path)
{
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
	return a;
}

// The device end of a feed: a listening Unix socket that the shim connects to.
class feed {
public:
	explicit feed(std::string path) : path_(std::move(path))
	{
		fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
		sockaddr_un a = unix_addr(path_);
		if (bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(fd_.get(), 4) < 0)
			ADD_FAILURE() << "feed " << path_ << ": " << strerror(errno);
	}
	const std::string &path() const { return path_; }

	// The next connection from the shim, or an invalid descriptor after timeout_ms.
	unique_fd accept_conn(int timeout_ms = 5000)
	{
		pollfd p{fd_.get(), POLLIN, 0};
		if (poll(&p, 1, timeout_ms) != 1)
			return unique_fd();
		return unique_fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
	}

private:
	std::string path_;
	unique_fd fd_;
};

// The probe program under the shim, driven line by line.
class probe {
public:
	explicit probe(const std::vector<std::string> &vars)
	{
		std::vector<std::string> env;
		for (char **e = environ; *e; e++)
			if (strncmp(*e, "DEVSIM_", 7) && strncmp(*e, "LD_PRELOAD=", 11))
				env.emplace_back(*e);
		env.push_back("LD_PRELOAD=" + devsim_preload_value(DEVSIM_LIB));
		for (const std::string &v : vars)
			env.push_back(v);
		std::vector<char *> envp;
		for (std::string &s : env)
			envp.push_back(s.data());
		envp.push_back(nullptr);

		int in[2], out[2];
		if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)
			return;
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, in[0], 0);
		posix_spawn_file_actions_adddup2(&fa, out[1], 1);
		char path[] = DEVSIM_PROBE;
		char *argv[] = {path, nullptr};
		if (posix_spawn(&pid_, path, &fa, nullptr, argv, envp.data()) != 0)
			pid_ = -1;
		posix_spawn_file_actions_destroy(&fa);
		close(in[0]);
		close(out[1]);
		to_.reset(in[1]);
		from_.reset(out[0]);
	}

	~probe()
	{
		to_.reset();
		if (pid_ <= 0)
			return;
		for (int i = 0; i < 200; i++) {
			if (waitpid(pid_, nullptr, WNOHANG) == pid_)
				return;
			usleep(10000);
		}
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}

	pid_t pid() const { return pid_; }

	void send(const std::string &line)
	{
		std::string l = line + "\n";
		ASSERT_EQ(write(to_.get(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
	}

	// The next result line, or nothing within timeout_ms.
	std::optional<std::string> reply(int timeout_ms = 5000)
	{
		auto deadline = clk::now() + std::chrono::milliseconds(timeout_ms);
		for (;;) {
			size_t nl = buf_.find('\n');
			if (nl != std::string::npos) {
				std::string line = buf_.substr(0, nl);
				buf_.erase(0, nl + 1);
				return line;
			}
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk::now()).count();
			pollfd p{from_.get(), POLLIN, 0};
			if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
				return std::nullopt;
			char b[512];
			ssize_t n = read(from_.get(), b, sizeof b);
			if (n <= 0)
				return std::nullopt;
			buf_.append(b, static_cast<size_t>(n));
		}
	}

	std::string cmd(const std::string &line)
	{
		send(line);
		return reply().value_or("(no reply to " + line + ")");
	}

	// The command's reply and how long it took.
	std::pair<std::string, double> timed(const std::string &line)
	{
		auto t0 = clk::now();
		std::string r = cmd(line);
		return {r, std::chrono::duration<double, std::milli>(clk::now() - t0).count()};
	}

private:
	pid_t pid_ = -1;
	unique_fd to_, from_;
	std::string buf_;
};

// Runs commands in order, each expecting its reply.
void run_script(probe &p, std::initializer_list<std::pair<std::string, std::string>> steps)
{
	for (const auto &[command, want] : steps)
		EXPECT_EQ(p.cmd(command), want) << "command: " << command;
}

// Every field has its high bits set where it has any, so a wrong byte order shows.
const bytes kConfig = enc_config(51200, 0xABCD, 0x1234, 10, 1, 0x89ABCDEF, 0xFEDCBA98);
const char *kConfigText = "cfg 51200 43981 4660 10 1 2309737967 4275878552";

class EncoderShim : public ::testing::Test {
protected:
	temp_dir dir;
	feed enc{dir.path + "/enc.sock"};
	probe p{{"DEVSIM_ENCODER=" + enc.path()}};
	unique_fd conn;

	// Opens the device in the probe and answers the connection with the configuration.
	void open_device(const std::string &mode = "ro-nb", const std::string &entry = "open")
	{
		p.send("open /dev/tachio-encoder " + mode + " " + entry);
		conn = enc.accept_conn();
		ASSERT_TRUE(conn.valid());
		send_all(conn.get(), kConfig);
		ASSERT_EQ(p.reply(), "ok");
	}
};

// Every open entry point reaches the device, each open is a connection of its own (the
// service opens twice: configuration, then events), and the configuration never shows up as
// event data.
TEST_F(EncoderShim, EveryOpenGetsItsOwnConnectionAndConfiguration)
{
	for (const char *entry : {"open", "open64", "openat", "open_2", "open64_2", "openat_2"}) {
		SCOPED_TRACE(entry);
		ASSERT_NO_FATAL_FAILURE(open_device("ro-nb", entry));
		EXPECT_EQ(p.cmd("cfg"), kConfigText);
		EXPECT_EQ(p.cmd("read 345"), "err EAGAIN");
		EXPECT_EQ(p.cmd("ioctl 8014650b"), "err ENOTTY");
		EXPECT_EQ(p.cmd("close"), "ok");
		// The shim closed its end: the feed sees the connection end.
		char c;
		EXPECT_EQ(recv(conn.get(), &c, 1, 0), 0);
	}
}

TEST(EncoderShimOpen, FailsWithTheFeedsError)
{
	temp_dir dir;
	std::string refused = dir.path + "/refused.sock";
	{
		// A socket file with nobody listening behind it.
		unique_fd s(socket(AF_UNIX, SOCK_STREAM, 0));
		sockaddr_un a = unix_addr(refused);
		ASSERT_EQ(bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	}
	feed mute(dir.path + "/mute.sock");
	struct {
		const char *name;
		std::string socket;
		bool hang_up_before_config;
		const char *want;
	} cases[] = {
		{"no socket", dir.path + "/missing.sock", false, "err ENOENT"},
		{"nobody listening", refused, false, "err ECONNREFUSED"},
		{"feed closes before its configuration", mute.path(), true, "err EIO"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		probe p({"DEVSIM_ENCODER=" + c.socket});
		p.send("open /dev/tachio-encoder ro-nb");
		if (c.hang_up_before_config) {
			unique_fd conn = mute.accept_conn();
			ASSERT_TRUE(conn.valid());
			send_all(conn.get(), kConfig.substr(0, 7));
		}
		EXPECT_EQ(p.reply(), c.want);
	}
}

// Reads hand out whole records only, as many as fit and are there; the rest waits.
TEST_F(EncoderShim, ReadsReturnWholeRecordsOnly)
{
	ASSERT_NO_FATAL_FAILURE(open_device());
	bytes third = enc_event(3);
	struct {
		bytes feed;
		const char *cmd;
		const char *want;
	} steps[] = {
		{enc_events(1, 2) + third.substr(0, 30), "read 345", "read 138 ids=1,2"},
		{"", "read 345", "err EAGAIN"},
		{third.substr(30) + enc_events(4, 9), "read 345", "read 345 ids=3,4,5,6,7"},
		{"", "read 100", "read 69 ids=8"},
		{"", "read 68", "err EINVAL"},
		{"", "read 345 chk", "read 69 ids=9"},
		{"", "read 345", "err EAGAIN"},
		// More pending than the shim buffers at once: a large read still gets all of it.
		{enc_events(10, 29), "read 4000", "read 1380 ids=10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29"},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.cmd);
		send_all(conn.get(), s.feed);
		EXPECT_EQ(p.cmd(s.cmd), s.want);
	}
}

// The wait calls see a device ready only with a whole record, wait out their timeout while
// the socket holds a part of one, and still report the other descriptors they were given.
TEST_F(EncoderShim, WaitsSeeWholeRecordsOnly)
{
	ASSERT_NO_FATAL_FAILURE(open_device());
	uint32_t id = 1;
	for (const char *call : {"select", "pselect", "poll", "ppoll"}) {
		SCOPED_TRACE(call);
		std::string c = call;
		bytes e = enc_event(id);
		send_all(conn.get(), e.substr(0, 30));
		auto [partial, ms] = p.timed("wait " + c + " 60");
		EXPECT_EQ(partial.substr(0, 17), "wait 0 dev=0 in=0");
		EXPECT_GE(ms, 50);

		// The rest arrives while the call waits.
		p.send("wait " + c + " 5000");
		EXPECT_FALSE(p.reply(50));
		send_all(conn.get(), e.substr(30));
		EXPECT_EQ(p.reply().value_or("").substr(0, 17), "wait 1 dev=1 in=0");
		EXPECT_EQ(p.cmd("read 345"), "read 69 ids=" + std::to_string(id));

		p.send("wait " + c + " 5000 stdin");
		EXPECT_FALSE(p.reply(50));
		p.send("nop");
		EXPECT_EQ(p.reply().value_or("").substr(0, 17), "wait 1 dev=0 in=1");
		EXPECT_EQ(p.reply(), "ok");
		id++;
	}
}

// Records sent before the feed closed are read first; then the device reads as failed.
TEST_F(EncoderShim, ClosedFeedGivesPendingRecordsThenEIO)
{
	ASSERT_NO_FATAL_FAILURE(open_device());
	send_all(conn.get(), enc_events(1, 2) + enc_event(3).substr(0, 10));
	conn.reset();
	// After the records, readable as for an error (POLLIN | POLLERR), so that a waiting
	// program wakes up and meets EIO.
	run_script(p, {
		{"wait select 1000", "wait 1 dev=1 in=0 ev=0x0"},
		{"read 345", "read 138 ids=1,2"},
		{"wait poll 1000", "wait 1 dev=1 in=0 ev=0x9"},
		{"wait select 1000", "wait 1 dev=1 in=0 ev=0x0"},
		{"read 345", "err EIO"},
		{"read 345", "err EIO"},
		{"close", "ok"},
	});
}

// Opened without O_NONBLOCK (the bench tool), a read waits for a whole record or the end.
TEST_F(EncoderShim, BlockingReadWaitsForWholeRecordOrEnd)
{
	ASSERT_NO_FATAL_FAILURE(open_device("ro"));
	bytes e = enc_event(1);
	p.send("read 345");
	send_all(conn.get(), e.substr(0, 30));
	EXPECT_FALSE(p.reply(100));
	send_all(conn.get(), e.substr(30));
	EXPECT_EQ(p.reply(), "read 69 ids=1");

	p.send("read 345");
	EXPECT_FALSE(p.reply(100));
	conn.reset();
	EXPECT_EQ(p.reply(), "err EIO");
}

class CameraShim : public ::testing::Test {
protected:
	temp_dir dir;
	feed cam{dir.path + "/cam.sock"};
	unique_fd conn;

	std::vector<std::string> vars(std::vector<std::string> extra = {})
	{
		extra.push_back("DEVSIM_CAMERA=" + cam.path());
		return extra;
	}

	void open_camera(probe &p, const std::string &path = "/dev/video0")
	{
		p.send("open " + path + " rw");
		conn = cam.accept_conn();
		ASSERT_TRUE(conn.valid());
		ASSERT_EQ(p.reply(), "ok");
	}

	// The capture set-up of the station's programs: format, buffers, maps, queue, stream on.
	void start_capture(probe &p, unsigned w, unsigned h, unsigned nbuf = 4)
	{
		ASSERT_NO_FATAL_FAILURE(open_camera(p));
		std::string size = std::to_string(w * h * 2);
		ASSERT_EQ(p.cmd("fmt " + std::to_string(w) + " " + std::to_string(h)),
			  "fmt " + std::to_string(w) + " " + std::to_string(h) + " " + size + " MJPG");
		ASSERT_EQ(p.cmd("reqbufs " + std::to_string(nbuf)), "reqbufs " + std::to_string(nbuf));
		for (unsigned i = 0; i < nbuf; i++) {
			std::string n = std::to_string(i);
			ASSERT_EQ(p.cmd("querybuf " + n), "buf " + n + " " + size);
			ASSERT_EQ(p.cmd("mmap " + n), "ok");
		}
		for (unsigned i = 0; i < nbuf; i++)
			ASSERT_EQ(p.cmd("qbuf " + std::to_string(i)), "ok");
		ASSERT_EQ(p.cmd("streamon"), "ok");
	}
};

std::string frame_line(unsigned index, const bytes &data, const char *ts, unsigned seq)
{
	return "frame " + std::to_string(index) + " " + std::to_string(data.size()) + " " + ts + " " +
	       std::to_string(seq) + " " + fnv1a(data) + " mono=1";
}

// A device that grants fewer buffers than asked refuses the others (the service then runs
// without camera); the configured path is the one taken.
TEST_F(CameraShim, QueryBufRefusesBuffersNotGranted)
{
	std::string path = dir.path + "/video7";
	probe p(vars({"DEVSIM_CAMERA_BUFFERS=2", "DEVSIM_CAMERA_PATH=" + path}));
	ASSERT_NO_FATAL_FAILURE(open_camera(p, path));
	run_script(p, {
		{"fmt 3840 2160", "fmt 3840 2160 16588800 MJPG"},
		{"reqbufs 4", "reqbufs 2"},
		{"querybuf 0", "buf 0 16588800"},
		{"querybuf 1", "buf 1 16588800"},
		{"querybuf 2", "err EINVAL"},
		{"querybuf 3", "err EINVAL"},
		{"close", "ok"},
	});
}

// Frames come in feed order into the queued buffers with their capture times; one larger
// than a buffer is dropped whole (its sequence number is skipped); frames wait in the feed
// while every buffer is with the program.
TEST_F(CameraShim, FramesComeInOrderWithTheirTimestamps)
{
	probe p(vars());
	ASSERT_NO_FATAL_FAILURE(start_capture(p, 16, 8)); // buffers of 256 bytes
	EXPECT_EQ(p.cmd("wait select 20").substr(0, 6), "wait 0");

	bytes a = jpeg(100, 'a'), big = jpeg(300, 'b'), c = jpeg(256, 'c'), d = jpeg(1, 'd'), e = jpeg(77, 'e'),
	      f = jpeg(200, 'f'), g = jpeg(3, 'g');
	bytes fa = cam_frame(a, 1000001234567);
	// A header cut in two is not a frame yet.
	send_all(conn.get(), fa.substr(0, 10));
	EXPECT_EQ(p.cmd("wait select 20").substr(0, 6), "wait 0");
	send_all(conn.get(), fa.substr(10) + cam_frame(big, 1000002000000) + cam_frame(c, 5) + cam_frame(d, 1999999) +
				     cam_frame(e, 3000000) + cam_frame(f, 3500000) + cam_frame(g, 4000000));
	EXPECT_EQ(p.cmd("wait select 1000"), "wait 1 dev=1 in=0 ev=0x0");
	EXPECT_EQ(p.cmd("wait poll 1000"), "wait 1 dev=1 in=0 ev=0x1");

	// The big frame keeps sequence 1; f and g wait in the feed until buffers 0 and 1 return.
	// At the end every buffer is with the program: a blocking dequeue has nothing to wait for.
	run_script(p, {
		{"dqbuf", frame_line(0, a, "1000001.234567", 0)},
		{"qbuf 0", "ok"},
		{"dqbuf", frame_line(1, c, "0.000005", 2)},
		{"qbuf 1", "ok"},
		{"dqbuf", frame_line(2, d, "1.999999", 3)},
		{"dqbuf", frame_line(3, e, "3.000000", 4)},
		{"dqbuf", frame_line(0, f, "3.500000", 5)},
		{"dqbuf", frame_line(1, g, "4.000000", 6)},
		{"dqbuf", "err EINVAL"},
		{"qbuf 2", "ok"},
		{"wait poll 20", "wait 0 dev=0 in=0 ev=0x0"},
		{"streamoff", "ok"},
	});
}

// After the feed closes, frames already sent still arrive; then nothing is ever pending, the
// wait calls stay quiet and a dequeue fails at once, also one that was already waiting.
TEST_F(CameraShim, ClosedFeedEndsFramesWithEIO)
{
	probe p(vars());
	ASSERT_NO_FATAL_FAILURE(start_capture(p, 16, 8));
	bytes a = jpeg(50, 'a'), b = jpeg(60, 'b');
	p.send("dqbuf");
	EXPECT_FALSE(p.reply(100));
	send_all(conn.get(), cam_frame(a, 7000000));
	EXPECT_EQ(p.reply(), frame_line(0, a, "7.000000", 0));
	EXPECT_EQ(p.cmd("qbuf 0"), "ok");
	p.send("dqbuf");
	EXPECT_FALSE(p.reply(100));
	conn.reset();
	EXPECT_EQ(p.reply(), "err EIO");
	EXPECT_EQ(p.cmd("close"), "ok");

	// A new open is a new connection; a frame sent just before the close still arrives.
	ASSERT_NO_FATAL_FAILURE(start_capture(p, 16, 8));
	send_all(conn.get(), cam_frame(b, 8000000));
	conn.reset();
	EXPECT_EQ(p.cmd("dqbuf"), frame_line(0, b, "8.000000", 0));
	for (const char *call : {"select", "poll"}) {
		auto [r, ms] = p.timed(std::string("wait ") + call + " 60");
		EXPECT_EQ(r.substr(0, 17), "wait 0 dev=0 in=0") << call;
		EXPECT_GE(ms, 50) << call;
	}
	EXPECT_EQ(p.cmd("dqbuf"), "err EIO");
}

int count_fds(pid_t pid)
{
	int n = 0;
	if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
		while (dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
	}
	return n;
}

int count_buffer_maps(pid_t pid)
{
	std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
	int n = 0;
	for (std::string line; std::getline(maps, line);)
		n += line.find("memfd:devsim-camera") != std::string::npos;
	return n;
}

// Buffers and descriptors go once the program has unmapped and closed, in either order.
TEST_F(CameraShim, MunmapAndCloseReleaseEverything)
{
	probe p(vars());
	ASSERT_EQ(p.cmd("nop"), "ok");
	int fds = count_fds(p.pid());
	for (bool close_first : {false, true}) {
		SCOPED_TRACE(close_first ? "close, then munmap" : "munmap, then close");
		ASSERT_NO_FATAL_FAILURE(start_capture(p, 64, 48));
		EXPECT_EQ(count_buffer_maps(p.pid()), 8); // the program's four and the shim's own
		EXPECT_GT(count_fds(p.pid()), fds);
		EXPECT_EQ(p.cmd("streamoff"), "ok");
		if (close_first) {
			EXPECT_EQ(p.cmd("close"), "ok");
			// The program's mappings stay usable until it unmaps them.
			EXPECT_EQ(count_buffer_maps(p.pid()), 4);
		}
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(p.cmd("munmap " + std::to_string(i)), "ok");
		if (!close_first) {
			EXPECT_EQ(p.cmd("close"), "ok");
		}
		EXPECT_EQ(count_buffer_maps(p.pid()), 0);
		EXPECT_EQ(count_fds(p.pid()), fds);
	}
}

// Encoder and camera taken on two threads at once while a third opens and closes other files:
// nothing lost or reordered (and, in the thread sanitizer build, no race in the shim).
TEST(ShimThreads, EncoderAndCameraOnTwoThreads)
{
	temp_dir dir;
	feed enc(dir.path + "/enc.sock");
	feed cam(dir.path + "/cam.sock");
	std::string cam_path = dir.path + "/video0";
	probe p({"DEVSIM_ENCODER=" + enc.path(), "DEVSIM_CAMERA=" + cam.path(), "DEVSIM_CAMERA_PATH=" + cam_path});
	constexpr uint32_t n = 200;
	p.send("both " + cam_path + " " + std::to_string(n));
	unique_fd ec = enc.accept_conn();
	ASSERT_TRUE(ec.valid());
	send_all(ec.get(), kConfig);
	unique_fd cc = cam.accept_conn();
	ASSERT_TRUE(cc.valid());
	for (uint32_t i = 1; i <= n; i++) {
		bytes number;
		put_le(number, i, 4);
		send_all(ec.get(), enc_event(i));
		send_all(cc.get(), cam_frame(number + jpeg(i, 'x'), i * 1000));
		if (i % 20 == 0)
			usleep(2000);
	}
	EXPECT_EQ(p.reply(30000), "both 200 200 ordered");
}

// Without the variable for a device, its path is left to the system.
TEST(ShimUnset, PathsWithoutFeedAreNotTaken)
{
	temp_dir dir;
	feed enc(dir.path + "/enc.sock");
	feed cam(dir.path + "/cam.sock");
	struct {
		std::vector<std::string> vars;
		const char *path;
	} cases[] = {
		{{}, "/dev/tachio-encoder"},
		{{}, "/dev/video0"},
		{{"DEVSIM_ENCODER=" + enc.path()}, "/dev/video0"},
		{{"DEVSIM_CAMERA=" + cam.path()}, "/dev/tachio-encoder"},
		{{"DEVSIM_CAMERA=" + cam.path(), "DEVSIM_CAMERA_PATH=" + dir.path + "/video7"}, "/dev/video0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		struct stat st;
		if (stat(c.path, &st) == 0) {
			GTEST_SKIP() << c.path << " exists on this machine";
		}
		probe p(c.vars);
		EXPECT_EQ(p.cmd(std::string("open ") + c.path + " ro-nb"), "err ENOENT");
		EXPECT_FALSE(enc.accept_conn(0).valid());
		EXPECT_FALSE(cam.accept_conn(0).valid());
	}
}

} // namespace
