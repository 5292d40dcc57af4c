// Lidar link: the state machine with time passed in, and the poll cycle against a
// loopback listener standing in for the lidar.
#include "lidarlink.h"

#include "records.h"

#include "base/clock.h"
#include "base/unique_fd.h"
#include "base/wake.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// A TCP listener on an ephemeral loopback port.
struct listener {
	unique_fd fd;
	int port = 0;

	listener() { fd.reset(tcp_bind_loopback(true, &port)); }
	// Waits up to 2 s for a connection.
	unique_fd accept_one()
	{
		pollfd p = {fd.get(), POLLIN, 0};
		if (::poll(&p, 1, 2000) != 1)
			return unique_fd();
		return unique_fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
	}
};

bytes read_some(int fd, size_t n)
{
	bytes b(n);
	size_t got = 0;
	while (got < n) {
		pollfd p = {fd, POLLIN, 0};
		if (::poll(&p, 1, 2000) != 1)
			break;
		ssize_t r = ::read(fd, b.data() + got, n - got);
		if (r <= 0)
			break;
		got += static_cast<size_t>(r);
	}
	b.resize(got);
	return b;
}

void send_all(int fd, const bytes &b)
{
	ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

bytes point_frame(unsigned scan)
{
	bytes f = {2, 2, 2, 2, 0, 0, 0x12, 0x32, 0, 0, static_cast<uint8_t>(scan), 0, 0, 0, 0x06,
		   0x83, 0, 0, 0, 0, 0, 1, 0x03, 0xE8, 0, 7};
	f.resize(f.size() + 10, 0);
	f.push_back(0);
	f[5] = static_cast<uint8_t>(f.size());
	f.back() = lidarframe_checksum(f.data(), f.size() - 1);
	return f;
}

const bytes STREAM_ON(LIDARFRAME_STREAM_ON, LIDARFRAME_STREAM_ON + LIDARFRAME_STREAM_ON_LEN);

// A link in a given state without going through a real connect.
lidarlink *bare_link(int fd, int state, double last, int port)
{
	auto *l = new lidarlink();
	lidarframe_init(&l->parser);
	l->fd = fd;
	l->state = state;
	l->last = last;
	std::snprintf(l->host, sizeof(l->host), "127.0.0.1");
	std::snprintf(l->port, sizeof(l->port), "%d", port);
	l->connect_timeout = 2.0f;
	l->idle_timeout = 2.0f;
	l->reconnect_interval = 0.5f;
	l->angle_offset = -45.0f;
	return l;
}

enum fd_kind { NO_FD, NEVER_WRITABLE, CONNECTED_PAIR };

struct step_case {
	const char *name;
	int state;
	fd_kind fd;
	float connect_timeout, idle_timeout, reconnect_interval;
	struct expect {
		double now;
		int ret;
		int state;
		bool has_fd;
	};
	std::vector<expect> steps;
};

TEST(LinkStep, Table)
{
	listener lidar;
	ASSERT_NE(lidar.port, 0);
	const step_case cases[] = {
		{"connect times out",
		 LINK_CONNECTING, NEVER_WRITABLE, 2, 2, 0.5f,
		 {{11.99, LINK_CONNECTING, LINK_CONNECTING, true},
		  {12.0, LINK_WAIT, LINK_WAIT, false},
		  {12.49, LINK_WAIT, LINK_WAIT, false},
		  {12.5, LINK_CONNECTING, LINK_CONNECTING, true}}},
		{"no connect timeout",
		 LINK_CONNECTING, NEVER_WRITABLE, 0, 2, 0.5f,
		 {{1000, LINK_CONNECTING, LINK_CONNECTING, true}}},
		{"connect completes",
		 LINK_CONNECTING, CONNECTED_PAIR, 2, 2, 0.5f,
		 {{10.5, LINK_CONNECTED, LINK_CONNECTED, true},
		  {12.49, LINK_CONNECTED, LINK_CONNECTED, true}, // idle counts from the connect
		  {12.5, LINK_WAIT, LINK_WAIT, false}}},
		{"idle timeout",
		 LINK_CONNECTED, CONNECTED_PAIR, 2, 2, 0.5f,
		 {{11.99, LINK_CONNECTED, LINK_CONNECTED, true}, {12.0, LINK_WAIT, LINK_WAIT, false}}},
		{"no idle timeout",
		 LINK_CONNECTED, CONNECTED_PAIR, 2, 0, 0.5f,
		 {{1000, LINK_CONNECTED, LINK_CONNECTED, true}}},
		{"reconnect at once",
		 LINK_WAIT, NO_FD, 2, 2, 0,
		 {{10, LINK_CONNECTING, LINK_CONNECTING, true}}},
		{"closed then reconnect",
		 LINK_CLOSED, CONNECTED_PAIR, 2, 2, 0.5f,
		 {{20, LINK_WAIT, LINK_WAIT, false},
		  {20.3, LINK_WAIT, LINK_WAIT, false},
		  {20.5, LINK_CONNECTING, LINK_CONNECTING, true}}},
		{"negative interval: the link stays down",
		 LINK_CLOSED, CONNECTED_PAIR, 2, 2, -1,
		 {{20, -1, LINK_CLOSED, false}, {30, -1, LINK_CLOSED, false}}},
		{"negative interval while waiting",
		 LINK_WAIT, NO_FD, 2, 2, -1,
		 {{100, LINK_WAIT, LINK_WAIT, false}}},
		{"no socket and not waiting",
		 LINK_CONNECTED, NO_FD, 2, 2, 0.5f,
		 {{100, -1, LINK_CONNECTED, false}}},
	};
	for (const auto &c : cases) {
		int fd = -1, other = -1;
		if (c.fd == NEVER_WRITABLE) {
			// The read end of a pipe never becomes writable, like a connect
			// that gets no answer.
			int p[2];
			ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
			fd = p[0];
			other = p[1];
		} else if (c.fd == CONNECTED_PAIR) {
			int p[2];
			ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
			fd = p[0];
			other = p[1];
		}
		lidarlink *l = bare_link(fd, c.state, 10.0, lidar.port);
		l->connect_timeout = c.connect_timeout;
		l->idle_timeout = c.idle_timeout;
		l->reconnect_interval = c.reconnect_interval;
		for (const auto &s : c.steps) {
			int prev_state = l->state;
			double prev_last = l->last;
			EXPECT_EQ(lidarlink_step(l, s.now), s.ret) << c.name << " at " << s.now;
			EXPECT_EQ(l->state, s.state) << c.name << " at " << s.now;
			EXPECT_EQ(l->fd >= 0, s.has_fd) << c.name << " at " << s.now;
			// Every state change restarts the timer of the next time-out.
			EXPECT_EQ(l->last, l->state != prev_state ? s.now : prev_last)
			    << c.name << " at " << s.now;
		}
		lidarlink_destroy(l);
		if (other >= 0)
			::close(other);
	}
}

// A caller that sleeps on the link wakes for the socket and for the link's next timer,
// and not before: each case names the state, `last` 10 s, and the time asked at.
TEST(LinkWait, SleepsUntilTheNextTimerAndWatchesTheSocket)
{
	struct {
		const char *name;
		int state;
		bool fd, streaming;
		float reconnect_interval;
		double now;
		int64_t wait_us; // -2: any positive value
		short events;
	} cases[] = {
		{"connecting: until the connect time-out", LINK_CONNECTING, true, false, 0.5f, 11.0, 1000001, POLLOUT},
		{"connecting past the time-out", LINK_CONNECTING, true, false, 0.5f, 12.5, 0, POLLOUT},
		{"connected, stream on not sent yet", LINK_CONNECTED, true, false, 0.5f, 10.0, 0, POLLIN},
		{"streaming: until the idle time-out", LINK_CONNECTED, true, true, 0.5f, 10.25, 1750001, POLLIN},
		{"lost: the loss is reported at once", LINK_WAIT, false, true, 0.5f, 10.0, 0, 0},
		{"waiting: until the reconnect", LINK_WAIT, false, false, 0.5f, 10.1, -2, 0},
		{"waiting past the reconnect", LINK_WAIT, false, false, 0.5f, 11.0, 0, 0},
		{"never reconnecting", LINK_WAIT, false, false, -1.0f, 11.0, -1, 0},
		{"to be closed", LINK_CLOSED, true, false, 0.5f, 10.0, 0, 0},
		{"closed for good", LINK_CLOSED, false, false, -1.0f, 10.0, -1, 0},
	};
	for (const auto &c : cases) {
		lidarlink *l = bare_link(c.fd ? 7 : -1, c.state, 10.0, 1);
		l->streaming = c.streaming;
		l->reconnect_interval = c.reconnect_interval;
		int64_t w = lidarlink_wait_us(l, c.now);
		if (c.wait_us == -2) {
			EXPECT_GT(w, 0) << c.name;
			// Waking at the returned time, the step finds the reconnect due.
			EXPECT_GE(c.now + static_cast<double>(w) * 1e-6 - l->last, l->reconnect_interval) << c.name;
		} else {
			EXPECT_EQ(w, c.wait_us) << c.name;
		}
		pollfd p = lidarlink_wait_fd(l);
		EXPECT_EQ(p.events, c.events) << c.name;
		EXPECT_EQ(p.fd, c.events ? 7 : -1) << c.name;
		l->fd = -1; // not a real descriptor
		lidarlink_destroy(l);
	}
}

TEST(LinkStep, FailedReconnectWaitsAnotherInterval)
{
	lidarlink *l = bare_link(-1, LINK_WAIT, 10.0, 1);
	// A service name that does not exist fails in the resolver without any traffic.
	std::snprintf(l->port, sizeof(l->port), "no-such-service");
	testing::internal::CaptureStderr();
	EXPECT_EQ(lidarlink_step(l, 10.5), -1);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err.rfind("getaddrinfo failed, ", 0), 0u) << err;
	EXPECT_EQ(l->state, LINK_WAIT);
	EXPECT_EQ(l->last, 10.5);
	EXPECT_EQ(lidarlink_step(l, 10.9), LINK_WAIT);
	lidarlink_destroy(l);
}

TEST(LinkStep, ClosingDiscardsTheKeptBytes)
{
	int p[2];
	ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
	unique_fd peer(p[1]);
	lidarlink *l = bare_link(p[0], LINK_CONNECTED, 10.0, 1);
	bytes f = point_frame(1);
	local_queue q;
	EXPECT_EQ(lidarframe_feed(&l->parser, f.data(), 20, 1, -45.0f, &q), 0);
	ASSERT_EQ(lidarframe_pending(&l->parser), 20u);
	EXPECT_EQ(lidarlink_step(l, 13.0), LINK_WAIT);
	EXPECT_EQ(lidarframe_pending(&l->parser), 0u);
	lidarlink_destroy(l);
}

// The first socket and every reconnected one carry the receive timestamps the segments
// are dated by and TCP_NODELAY.
TEST(LinkStep, EverySocketCarriesTheLidarOptions)
{
	listener lidar;
	ASSERT_NE(lidar.port, 0);
	auto expect_options = [](int fd) {
		int v = 0;
		socklen_t len = sizeof(v);
		// SO_TIMESTAMPING in the layout with `long` fields: software receive stamps.
		ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, 37, &v, &len), 0);
		EXPECT_EQ(v, 24);
		v = 0;
		len = sizeof(v);
		ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
		EXPECT_EQ(v, 1);
	};
	lidarlink *l = lidarlink_create("127.0.0.1", lidar.port);
	ASSERT_NE(l, nullptr);
	expect_options(l->fd);
	l->state = LINK_CLOSED;
	l->reconnect_interval = 0;
	double now = qor_mono_us() * 1e-6;
	ASSERT_EQ(lidarlink_step(l, now), LINK_WAIT);
	ASSERT_EQ(lidarlink_step(l, now), LINK_CONNECTING);
	expect_options(l->fd);
	lidarlink_destroy(l);

	// A link assembled field by field reconnects with the same options.
	l = bare_link(-1, LINK_WAIT, 10.0, lidar.port);
	ASSERT_EQ(lidarlink_step(l, 10.5), LINK_CONNECTING);
	expect_options(l->fd);
	lidarlink_destroy(l);
}

// The poll cycle against the loopback "lidar".
class LinkPoll : public ::testing::Test {
protected:
	listener lidar;
	lidarlink *l = nullptr;
	local_queue q;

	void SetUp() override
	{
		ASSERT_NE(lidar.port, 0);
		l = lidarlink_create("127.0.0.1", lidar.port);
		ASSERT_NE(l, nullptr);
	}
	void TearDown() override
	{
		lidarlink_destroy(l);
		while (lidar_segm *s = lq_pop<lidar_segm>(&q))
			rec_segm_free(s);
	}
	// Rounds driven by the link's own waits, as the collection drives it, instead of
	// polling every 200 µs; `rounds` counts them.
	bool sleep_on_link = false;
	int rounds = 0;
	void one_round()
	{
		rounds++;
		if (!sleep_on_link) {
			lidarlink_poll(l, &q);
			qor_sleep_us(200);
			return;
		}
		pollfd p = lidarlink_wait_fd(l);
		int64_t w = lidarlink_wait_us(l, tcplink_now());
		// The test's own limit: a link that waits for nothing must still let it end.
		(void)wake_poll(&p, 1, w < 0 || w > 100000 ? 100000 : w);
		lidarlink_poll_nowait(l, &q);
	}
	// Polls until `done` holds, for at most 3 s.
	bool poll_until(const std::function<bool()> &done)
	{
		int64_t end = qor_mono_us() + 3000000;
		while (!done() && qor_mono_us() < end)
			one_round();
		return done();
	}
	// Accepts the link's connection and checks the stream-on command.
	unique_fd accept_streaming()
	{
		unique_fd c;
		poll_until([&] {
			if (!c.valid()) {
				pollfd p = {lidar.fd.get(), POLLIN, 0};
				if (::poll(&p, 1, 0) == 1)
					c = lidar.accept_one();
			}
			return c.valid() && l->streaming;
		});
		EXPECT_TRUE(c.valid());
		EXPECT_EQ(read_some(c.get(), STREAM_ON.size()), STREAM_ON);
		return c;
	}
	std::vector<lidar_segm *> segs()
	{
		std::vector<lidar_segm *> v;
		for (qnode *n = q.first; n; n = n->next)
			v.push_back(qrecord<lidar_segm>(n));
		return v;
	}
};

TEST_F(LinkPoll, StreamsSegmentsWithReceiveTimestamps)
{
	testing::internal::CaptureStdout();
	unique_fd c = accept_streaming();
	int64_t before = qor_real_us();
	bytes f1 = point_frame(1), f2 = point_frame(2), f3 = point_frame(3);
	// The third frame is cut across two sends.
	bytes first = f1;
	first.insert(first.end(), f2.begin(), f2.end());
	first.insert(first.end(), f3.begin(), f3.begin() + 7);
	send_all(c.get(), first);
	ASSERT_TRUE(poll_until([&] { return q.count == 2; }));
	qor_sleep_us(20000);
	send_all(c.get(), bytes(f3.begin() + 7, f3.end()));
	ASSERT_TRUE(poll_until([&] { return q.count == 3; }));
	int64_t after = qor_real_us();
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find("lidar connected, send cmd to stream on rv=10\n"), std::string::npos) << out;
	EXPECT_EQ(out.find("lidar need more data"), std::string::npos) << out;
	EXPECT_EQ(out.find("skip"), std::string::npos) << out;

	auto s = segs();
	for (size_t i = 0; i < s.size(); i++) {
		EXPECT_EQ(s[i]->scan, i + 1);
		EXPECT_GE(static_cast<int64_t>(s[i]->ts_us), before);
		EXPECT_LE(static_cast<int64_t>(s[i]->ts_us), after);
	}
	// The cut frame keeps the stamp of the receive that brought its start.
	EXPECT_EQ(s[2]->ts_us, s[0]->ts_us);
}

// Driven by its waits, the link wakes for data and timers only: a quiet connection
// costs no rounds until its idle time-out, and the loss, the reconnect and the new
// stream-on follow as with polling.
TEST_F(LinkPoll, SleepingOnTheLinkWakesOnlyForDataAndTimers)
{
	sleep_on_link = true;
	l->reconnect_interval = 0.05f;
	l->idle_timeout = 0.4f;
	testing::internal::CaptureStdout();
	{
		unique_fd c = accept_streaming();
		send_all(c.get(), point_frame(1));
		ASSERT_TRUE(poll_until([&] { return q.count == 1; }));
		int before = rounds;
		int64_t t0 = qor_mono_us();
		// Quiet for 0.3 s: the test's own 100 ms cap gives at most a few rounds.
		while (qor_mono_us() - t0 < 300000)
			one_round();
		EXPECT_LE(rounds - before, 5) << "woke without data";
		EXPECT_EQ(l->state, LINK_CONNECTED);
		// Then the idle time-out drops the silent lidar and the link connects again.
		ASSERT_TRUE(poll_until([&] { return l->state != LINK_CONNECTED; }));
	}
	unique_fd c = accept_streaming();
	send_all(c.get(), point_frame(2));
	ASSERT_TRUE(poll_until([&] { return q.count == 2; }));
	std::string out = testing::internal::GetCapturedStdout();
	size_t on1 = out.find("lidar connected, send cmd to stream on rv=10\n");
	size_t lost = out.find("lidar disconnected\n");
	ASSERT_NE(on1, std::string::npos) << out;
	ASSERT_NE(lost, std::string::npos) << out;
	EXPECT_LT(on1, lost) << out;
	EXPECT_NE(out.find("lidar connected, send cmd to stream on rv=10\n", lost), std::string::npos) << out;
	EXPECT_EQ(segs()[1]->scan, 2u);
}

TEST_F(LinkPoll, ReconnectsAfterPeerCloseAndStartsClean)
{
	l->reconnect_interval = 0.05f;
	testing::internal::CaptureStdout();
	{
		unique_fd c = accept_streaming();
		bytes f = point_frame(1);
		send_all(c.get(), bytes(f.begin(), f.begin() + 12));
		ASSERT_TRUE(poll_until([&] { return lidarframe_pending(&l->parser) == 12; }));
	} // the lidar drops the connection with half a frame sent
	ASSERT_TRUE(poll_until([&] { return l->state == LINK_WAIT; }));
	unique_fd c = accept_streaming();
	// The rest of the old frame is no frame on the new connection.
	bytes f1 = point_frame(1), f2 = point_frame(2);
	bytes second(f1.begin() + 12, f1.end());
	second.insert(second.end(), f2.begin(), f2.end());
	send_all(c.get(), second);
	ASSERT_TRUE(poll_until([&] { return q.count == 1; }));
	EXPECT_EQ(segs()[0]->scan, 2u);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find("lidar disconnected\n"), std::string::npos) << out;
	size_t first_on = out.find("send cmd to stream on rv=10");
	EXPECT_NE(out.find("send cmd to stream on rv=10", first_on + 1), std::string::npos) << out;
	size_t sync = out.find("lidar sync header check failed, skip byte\n");
	EXPECT_NE(sync, std::string::npos) << out;
	EXPECT_EQ(out.find("lidar sync header", sync + 1), std::string::npos) << out;
}

TEST_F(LinkPoll, StreamOnToAClosedConnectionDoesNotRaiseSigpipe)
{
	unique_fd c = lidar.accept_one();
	ASSERT_TRUE(c.valid());
	ASSERT_EQ(lidarlink_step(l, qor_mono_us() * 1e-6), LINK_CONNECTED);
	// The socket can no longer send, as after a reset whose error was already
	// reported: a send without MSG_NOSIGNAL would kill this process.
	ASSERT_EQ(::shutdown(l->fd, SHUT_WR), 0);
	testing::internal::CaptureStdout();
	EXPECT_EQ(lidarlink_poll(l, &q), 0);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find("lidar connected, send cmd to stream on rv=0\n"), std::string::npos) << out;
	EXPECT_EQ(l->state, LINK_WAIT);
	EXPECT_EQ(l->fd, -1);
}

TEST(LinkCreate, RefusesWhatItCannotReconnectTo)
{
	testing::internal::CaptureStderr();
	std::string host(80, 'h');
	EXPECT_EQ(lidarlink_create(host.c_str(), 2111), nullptr);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err, "count not open tcp '" + host + ":2111'\n");
	EXPECT_EQ(lidarlink_destroy(nullptr), 0);
}

} // namespace
