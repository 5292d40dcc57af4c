// TCP link: the state machine with time passed in, against loopback peers; the connect
// options; open and close.
#include "tcplink/tcplink.h"

#include "base/unique_fd.h"
#include "testnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A TCP socket on an ephemeral loopback port. Listening, connects to it complete; only
// bound, they are refused, and no other program can take the port while the test runs.
struct loopback_port {
	unique_fd fd;
	int port = 0;

	explicit loopback_port(bool listening) { fd.reset(tcp_bind_loopback(listening, &port)); }
};

// A service name that does not exist fails in the resolver, without any traffic.
constexpr const char *NO_SERVICE = "no-such-service";

bool fd_is_open(int fd)
{
	return ::fcntl(fd, F_GETFD) != -1;
}

// Waits (real time, at most 2 s) until a connect in progress has finished either way.
bool settle(int fd)
{
	pollfd p = {fd, POLLOUT, 0};
	return ::poll(&p, 1, 2000) == 1;
}

// What the link starts with and where its reconnects go.
enum fd_kind { NO_FD, NEVER_WRITABLE, CONNECTED_PAIR };
enum peer_kind { LISTENING, REFUSING, UNRESOLVED };

struct step_expect {
	double now;
	int ret;
	int state;
	bool has_fd;
	bool closed;
	double last;
	bool settle = false; // let the connect started by the previous step finish first
};

struct step_case {
	const char *name;
	int state;
	fd_kind fd;
	peer_kind peer;
	float connect_timeout, idle_timeout, reconnect_interval;
	unsigned flags;
	std::vector<step_expect> steps;
};

// Every case starts with `last` at 10 s.
const step_case STEP_CASES[] = {
	{"connect time-out, then a reconnect one interval later",
	 LINK_CONNECTING, NEVER_WRITABLE, LISTENING, 2, 2, 0.5f, 0,
	 {{11.99, LINK_CONNECTING, LINK_CONNECTING, true, false, 10},
	  {12.0, LINK_WAIT, LINK_WAIT, false, true, 12.0},
	  {12.49, LINK_WAIT, LINK_WAIT, false, false, 12.0},
	  {12.5, LINK_CONNECTING, LINK_CONNECTING, true, false, 12.5}}},
	{"no connect time-out",
	 LINK_CONNECTING, NEVER_WRITABLE, LISTENING, 0, 2, 0.5f, 0,
	 {{1000, LINK_CONNECTING, LINK_CONNECTING, true, false, 10}}},
	{"a connect that completes; idle time counts from it",
	 LINK_WAIT, NO_FD, LISTENING, 2, 2, 0.5f, 0,
	 {{10.49, LINK_WAIT, LINK_WAIT, false, false, 10},
	  {10.5, LINK_CONNECTING, LINK_CONNECTING, true, false, 10.5},
	  {10.6, LINK_CONNECTED, LINK_CONNECTED, true, false, 10.6, true},
	  {12.59, LINK_CONNECTED, LINK_CONNECTED, true, false, 10.6},
	  {12.6, LINK_WAIT, LINK_WAIT, false, true, 12.6}}},
	{"connect refused, reconnect at once",
	 LINK_WAIT, NO_FD, REFUSING, 2, 2, 0, 0,
	 {{10, LINK_CONNECTING, LINK_CONNECTING, true, false, 10},
	  {10.001, LINK_WAIT, LINK_WAIT, false, true, 10.001, true},
	  {10.002, LINK_CONNECTING, LINK_CONNECTING, true, false, 10.002}}},
	{"idle time-out",
	 LINK_CONNECTED, CONNECTED_PAIR, LISTENING, 2, 2, 0.5f, 0,
	 {{11.99, LINK_CONNECTED, LINK_CONNECTED, true, false, 10},
	  {12.0, LINK_WAIT, LINK_WAIT, false, true, 12.0}}},
	{"no idle time-out",
	 LINK_CONNECTED, CONNECTED_PAIR, LISTENING, 2, 0, 0.5f, 0,
	 {{1000, LINK_CONNECTED, LINK_CONNECTED, true, false, 10}}},
	{"closed by the owner, reconnect after the interval",
	 LINK_CLOSED, CONNECTED_PAIR, LISTENING, 2, 2, 0.5f, 0,
	 {{20, LINK_WAIT, LINK_WAIT, false, true, 20},
	  {20.49, LINK_WAIT, LINK_WAIT, false, false, 20},
	  {20.5, LINK_CONNECTING, LINK_CONNECTING, true, false, 20.5}}},
	{"negative interval: closed for good",
	 LINK_CLOSED, CONNECTED_PAIR, LISTENING, 2, 2, -1, 0,
	 {{20, -1, LINK_CLOSED, false, true, 10},
	  {30, -1, LINK_CLOSED, false, false, 10}}},
	{"negative interval: a time-out also ends the link for good",
	 LINK_CONNECTED, CONNECTED_PAIR, LISTENING, 2, 2, -1, 0,
	 {{12, -1, LINK_CLOSED, false, true, 10},
	  {30, -1, LINK_CLOSED, false, false, 10}}},
	{"negative interval while waiting",
	 LINK_WAIT, NO_FD, LISTENING, 2, 2, -1, 0,
	 {{100, LINK_WAIT, LINK_WAIT, false, false, 10}}},
	{"no socket and not waiting",
	 LINK_CONNECTED, NO_FD, LISTENING, 2, 2, 0.5f, 0,
	 {{100, -1, LINK_CONNECTED, false, false, 10}}},
	{"a failed reconnect waits another interval",
	 LINK_WAIT, NO_FD, UNRESOLVED, 2, 2, 0.5f, 0,
	 {{10.5, -1, LINK_WAIT, false, false, 10.5},
	  {10.99, LINK_WAIT, LINK_WAIT, false, false, 10.5},
	  {11.0, -1, LINK_WAIT, false, false, 11.0}}},
	{"a failed reconnect is retried at every step",
	 LINK_WAIT, NO_FD, UNRESOLVED, 2, 2, 0.5f, TCPLINK_RETRY_EVERY_STEP,
	 {{10.49, LINK_WAIT, LINK_WAIT, false, false, 10},
	  {10.5, -1, LINK_WAIT, false, false, 10},
	  {10.501, -1, LINK_WAIT, false, false, 10}}},
	{"an unknown state is left alone",
	 7, CONNECTED_PAIR, LISTENING, 2, 2, 0.5f, 0,
	 {{100, 7, 7, true, false, 10}}},
};

TEST(TcplinkStep, Table)
{
	loopback_port listening(true), refusing(false);
	ASSERT_NE(listening.port, 0);
	ASSERT_NE(refusing.port, 0);
	for (const auto &c : STEP_CASES) {
		SCOPED_TRACE(c.name);
		unique_fd own, other;
		if (c.fd == NEVER_WRITABLE) {
			// The read end of a pipe never becomes writable, like a connect that
			// gets no answer.
			int p[2];
			ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
			own.reset(p[0]);
			other.reset(p[1]);
		} else if (c.fd == CONNECTED_PAIR) {
			int p[2];
			ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
			own.reset(p[0]);
			other.reset(p[1]);
		}
		tcplink t;
		tcplink_init(&t, c.connect_timeout, c.idle_timeout, c.reconnect_interval);
		// The link owns its socket from here on.
		t.fd = own.release();
		t.state = c.state;
		t.last = 10.0;
		std::snprintf(t.host, sizeof(t.host), "127.0.0.1");
		if (c.peer == UNRESOLVED)
			std::snprintf(t.port, sizeof(t.port), "%s", NO_SERVICE);
		else
			std::snprintf(t.port, sizeof(t.port), "%d",
				      c.peer == LISTENING ? listening.port : refusing.port);
		const tcplink_opts opts = {c.flags, nullptr};
		for (const auto &s : c.steps) {
			SCOPED_TRACE(testing::Message() << "at " << s.now);
			if (s.settle) {
				ASSERT_TRUE(settle(t.fd));
			}
			int before = t.fd;
			bool closed = !s.closed;
			EXPECT_EQ(tcplink_step(&t, s.now, &opts, &closed), s.ret);
			EXPECT_EQ(t.state, s.state);
			EXPECT_EQ(t.fd >= 0, s.has_fd);
			EXPECT_EQ(closed, s.closed);
			EXPECT_EQ(t.last, s.last);
			// A socket the step let go of is closed, not leaked.
			if (s.closed && before >= 0) {
				EXPECT_FALSE(fd_is_open(before));
			}
		}
		tcplink_close(&t);
	}
}

// The owner may leave out the `closed` report.
TEST(TcplinkStep, ClosedReportIsOptional)
{
	int p[2];
	ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
	unique_fd peer(p[1]);
	tcplink t;
	tcplink_init(&t, 2, 2, 0.5f);
	t.fd = p[0];
	t.state = LINK_CLOSED;
	EXPECT_EQ(tcplink_step(&t, 5, nullptr), LINK_WAIT);
	EXPECT_EQ(t.fd, -1);
}

enum hook_kind { NO_HOOK, HOOK_SETS, HOOK_FAILS };

int g_hook_calls;
int g_hook_fd;

int hook_sets(int fd)
{
	g_hook_calls++;
	g_hook_fd = fd;
	int one = 1;
	return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
}

int hook_fails(int fd)
{
	g_hook_calls++;
	g_hook_fd = fd;
	errno = EPERM;
	return -1;
}

struct connect_case {
	const char *name;
	peer_kind peer;
	unsigned flags;
	hook_kind hook;
	bool ok;
	const char *err_prefix; // what standard error starts with; "" for nothing
	std::string why;        // the reason given on failure
};

TEST(TcplinkConnect, Table)
{
	loopback_port listening(true);
	ASSERT_NE(listening.port, 0);
	const std::string no_service = ::gai_strerror(EAI_SERVICE);
	const connect_case cases[] = {
		{"plain connect", LISTENING, 0, NO_HOOK, true, "", ""},
		{"the hook sets the owner's options", LISTENING, TCPLINK_VERBOSE, HOOK_SETS, true, "", ""},
		{"a failing hook gives up the address", LISTENING, TCPLINK_VERBOSE, HOOK_FAILS, false,
		 "", std::strerror(EPERM)},
		{"resolver failure, quiet", UNRESOLVED, 0, NO_HOOK, false, "", no_service},
		{"resolver failure, verbose", UNRESOLVED, TCPLINK_VERBOSE, NO_HOOK, false,
		 "getaddrinfo failed, ", no_service},
		{"retrying changes nothing here", UNRESOLVED, TCPLINK_RETRY_EVERY_STEP, NO_HOOK, false,
		 "", no_service},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string port = c.peer == UNRESOLVED ? NO_SERVICE : std::to_string(listening.port);
		tcplink_opts opts = {c.flags, nullptr};
		if (c.hook == HOOK_SETS)
			opts.setup = hook_sets;
		else if (c.hook == HOOK_FAILS)
			opts.setup = hook_fails;
		g_hook_calls = 0;
		g_hook_fd = -1;
		std::string why = "untouched";
		testing::internal::CaptureStderr();
		unique_fd fd(tcplink_connect("127.0.0.1", port.c_str(), &opts, &why));
		std::string err = testing::internal::GetCapturedStderr();

		EXPECT_EQ(fd.valid(), c.ok);
		if (*c.err_prefix) {
			EXPECT_EQ(err.rfind(c.err_prefix, 0), 0u) << err;
		} else {
			EXPECT_EQ(err, "");
		}
		// 127.0.0.1 resolves to one stream address: one socket, one hook call.
		EXPECT_EQ(g_hook_calls, c.hook == NO_HOOK || c.peer == UNRESOLVED ? 0 : 1);
		if (c.ok) {
			EXPECT_EQ(why, "untouched");
			int fl = ::fcntl(fd.get(), F_GETFL);
			EXPECT_TRUE(fl & O_NONBLOCK);
			EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
		} else {
			EXPECT_EQ(why, c.why);
			// The socket the hook refused is not leaked.
			if (g_hook_fd >= 0) {
				EXPECT_FALSE(fd_is_open(g_hook_fd));
			}
		}
		if (c.hook == HOOK_SETS) {
			EXPECT_EQ(g_hook_fd, fd.get());
			int v = 0;
			socklen_t len = sizeof(v);
			ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
			EXPECT_EQ(v, 1);
		}
	}
	// Options are optional, and so is the reason.
	unique_fd fd(tcplink_connect("127.0.0.1", std::to_string(listening.port).c_str(), nullptr));
	EXPECT_TRUE(fd.valid());
	EXPECT_EQ(tcplink_connect("127.0.0.1", NO_SERVICE, nullptr), -1);
}

TEST(TcplinkOpen, StartsTheFirstConnect)
{
	loopback_port listening(true);
	ASSERT_NE(listening.port, 0);
	tcplink t;
	tcplink_init(&t, 2, 5, 0.5f);
	double before = tcplink_now();
	ASSERT_EQ(tcplink_open(&t, "127.0.0.1", listening.port, nullptr), 0);
	double after = tcplink_now();
	EXPECT_GE(t.fd, 0);
	EXPECT_EQ(t.state, LINK_CONNECTING);
	EXPECT_GE(t.last, before);
	EXPECT_LE(t.last, after);
	EXPECT_STREQ(t.host, "127.0.0.1");
	EXPECT_EQ(t.port, std::to_string(listening.port));
	EXPECT_EQ(t.connect_timeout, 2.0f);
	EXPECT_EQ(t.idle_timeout, 5.0f);
	EXPECT_EQ(t.reconnect_interval, 0.5f);

	// A second open would leak the first socket.
	int fd = t.fd;
	std::string why;
	EXPECT_EQ(tcplink_open(&t, "127.0.0.1", listening.port, nullptr, &why), -1);
	EXPECT_EQ(why, std::strerror(EISCONN));
	EXPECT_EQ(t.fd, fd);
	tcplink_close(&t);
}

TEST(TcplinkOpen, FailureLeavesTheLinkAsItWas)
{
	loopback_port listening(true);
	ASSERT_NE(listening.port, 0);
	const tcplink_opts refuse = {TCPLINK_VERBOSE, hook_fails};
	struct {
		const char *name;
		std::string host;
		const tcplink_opts *opts;
		std::string why;
	} cases[] = {
		// Reconnecting to a cut name could reach another machine.
		{"host too long to keep", std::string(64, 'h'), nullptr, std::strerror(ENAMETOOLONG)},
		{"connect fails", "127.0.0.1", &refuse, std::strerror(EPERM)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		tcplink t;
		tcplink_init(&t, 2, 5, 0.5f);
		std::string why;
		g_hook_calls = 0;
		EXPECT_EQ(tcplink_open(&t, c.host.c_str(), listening.port, c.opts, &why), -1);
		EXPECT_EQ(why, c.why);
		EXPECT_EQ(t.fd, -1);
		EXPECT_EQ(t.state, LINK_CLOSED);
		EXPECT_EQ(t.last, 0.0);
		EXPECT_STREQ(t.host, "");
		EXPECT_STREQ(t.port, "");
		// Nothing to drive: the link never reconnects on its own.
		EXPECT_EQ(tcplink_step(&t, 100, c.opts), -1);
		EXPECT_EQ(g_hook_calls, c.opts ? 1 : 0);
	}
}

TEST(TcplinkClose, EndsTheLinkForGood)
{
	loopback_port listening(true);
	ASSERT_NE(listening.port, 0);
	tcplink t;
	tcplink_init(&t, 2, 5, 0.5f);
	ASSERT_EQ(tcplink_open(&t, "127.0.0.1", listening.port, nullptr), 0);
	int fd = t.fd;
	EXPECT_EQ(tcplink_close(&t), 0);
	EXPECT_FALSE(fd_is_open(fd));
	EXPECT_EQ(t.fd, -1);
	EXPECT_EQ(t.state, LINK_CLOSED);
	EXPECT_EQ(t.last, 0.0);
	EXPECT_STREQ(t.host, "");
	EXPECT_STREQ(t.port, "");
	EXPECT_EQ(t.idle_timeout, 5.0f);
	EXPECT_EQ(tcplink_step(&t, 100, nullptr), -1);
	// A waiting link has no socket, yet closing it stops the reconnection too.
	t.state = LINK_WAIT;
	EXPECT_EQ(tcplink_close(&t), 0);
	EXPECT_EQ(tcplink_step(&t, 200, nullptr), -1);
	EXPECT_EQ(tcplink_close(nullptr), 0);
}

} // namespace
