// Stream server on loopback: client slots, whole packets, clients that leave or stall.
#include "tcpsvr.h"

#include "testnet.h"
#include "testproc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct TcpsvrServer : ::testing::Test {
	stream_server s;
	int port = free_tcp_port();

	void SetUp() override
	{
		// A requested send buffer of 0 leaves sndbuf at 0, as the first test checks.
		tcpsvr_prepare(&s, port, 0);
		ASSERT_EQ(tcpsvr_open(&s, "127.0.0.1"), 0);
	}
	void TearDown() override { tcpsvr_close(&s); }

	// Runs read cycles until `n` clients are in their slots.
	bool accept_until(int n)
	{
		// Clients enter slots only during tcpsvr_read, so each round runs one read cycle before
		// counting; false means the count did not reach n within the 2000 limit.
		return wait_until([&] {
			(void)tcpsvr_read(&s);
			return tcpsvr_nclients(&s) == n;
		}, 2000);
	}
};

} // namespace

// Prepare only records settings: a request of 4000000 is kept in sndbuf_req while sndbuf is cut to
// TCPSVR_SNDBUF_MAX, and the listening descriptor stays -1 until open.
TEST_F(TcpsvrServer, PrepareCapsTheSendBuffer)
{
	stream_server t;
	tcpsvr_prepare(&t, 4002, 4000000);
	EXPECT_EQ(t.sndbuf, TCPSVR_SNDBUF_MAX);
	EXPECT_EQ(t.sndbuf_req, 4000000);
	EXPECT_EQ(t.sndtimeo_ms, 1200);
	EXPECT_EQ(t.lfd.get(), -1);
	tcpsvr_prepare(&t, 4001, 0);
	EXPECT_EQ(t.sndbuf, 0);
	EXPECT_EQ(tcpsvr_close(&t), 0) << "closing a server never opened is harmless";
}

TEST_F(TcpsvrServer, ThreeClientsGetTheSameBytesAndAFourthIsClosed)
{
	int c[4];
	for (int i = 0; i < 3; i++) {
		c[i] = tcp_connect(port);
		ASSERT_GE(c[i], 0);
	}
	ASSERT_TRUE(accept_until(3));
	c[3] = tcp_connect(port);
	ASSERT_GE(c[3], 0);
	(void)tcpsvr_read(&s);
	std::string rest;
	EXPECT_FALSE(tcp_read_some(c[3], rest, 1, 2000)) << "the fourth client is closed at once";
	EXPECT_TRUE(rest.empty());

	const char a[] = "head", b[] = "payload";
	iovec iov[2] = {{const_cast<char *>(a), 4}, {const_cast<char *>(b), 7}};
	// The 4 + 7 bytes go to every slot as one 11-byte write, and that total is returned.
	EXPECT_EQ(tcpsvr_writev(&s, iov, 2), 11u);
	for (int i = 0; i < 3; i++) {
		std::string got;
		tcp_read_some(c[i], got, 11, 2000);
		EXPECT_EQ(got, "headpayload") << i;
	}
	for (int fd : c)
		::close(fd);
}

TEST_F(TcpsvrServer, ClientThatLeavesFreesItsSlotAndInputIsDiscarded)
{
	int a = tcp_connect(port), b = tcp_connect(port);
	ASSERT_TRUE(accept_until(2));
	// The test never reads this input back; the server discarding it must leave b's slot working.
	ASSERT_EQ(::send(b, "hello", 5, 0), 5);
	::close(a);
	ASSERT_TRUE(accept_until(1));
	tcpsvr_write(&s, "x", 1);
	std::string got;
	tcp_read_some(b, got, 1, 2000);
	EXPECT_EQ(got, "x");
	::close(b);
}

TEST_F(TcpsvrServer, ClientThatTakesPartOfAPacketIsClosedAtOnce)
{
	// A client with a tiny receive buffer that never reads, beside one that reads.
	s.sndbuf = 4096;
	s.sndtimeo_ms = 200;
	// Built by hand so SO_RCVBUF can be set before connect, while it still bounds the connection's
	// receive window.
	int slow = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int small = 2048;
	::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(static_cast<uint16_t>(port));
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
	ASSERT_TRUE(accept_until(1));
	int good = tcp_connect(port);
	ASSERT_TRUE(accept_until(2));

	// 50000 bytes is far more than the 2048-byte receive and 4096-byte send buffers on the slow
	// client's path can hold.
	const std::string packet(50000, 'p');
	std::string got;
	// Draining the good client on its own thread keeps its buffers from filling, so only the slow
	// client's send falls short.
	std::thread reader([&] {
		while (got.size() < 2 * packet.size() && tcp_read_some(good, got, 2 * packet.size(), 3000)) {
		}
	});
	// The packet does not fit the stalled client's buffers: its send is cut short.
	tcpsvr_write(&s, packet.data(), packet.size());
	EXPECT_EQ(tcpsvr_nclients(&s), 1) << "kept after a short send, it would read the next packet as the cut one's rest";
	tcpsvr_write(&s, packet.data(), packet.size());
	reader.join();
	EXPECT_EQ(got, packet + packet) << "the other client goes on with whole packets";

	std::string slow_got;
	// Asking for one byte more than is held each time drains until a read times out or the
	// server's close ends it.
	while (tcp_read_some(slow, slow_got, slow_got.size() + 1, 1000)) {
	}
	EXPECT_LT(slow_got.size(), packet.size()) << "nothing follows the cut packet";
	::close(slow);
	::close(good);
}
