// Sensor control records on the wire and the REQ/REP link that carries them.
#include "msgq/msgq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The test's own little-endian writers, independent of the module's.
void le(bytes &b, size_t off, uint64_t v, int n)
{
	// Writes the low n bytes of v at off, least significant first, and drops the rest: v = 0x0102
	// with n = 4 gives 02 01 00 00.
	for (int i = 0; i < n; i++)
		b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies the double's bit pattern into an integer without any numeric conversion, so the expected
// image holds the exact bits the codec must produce.
void le_f64(bytes &b, size_t off, double d)
{
	uint64_t v;
	memcpy(&v, &d, 8);
	le(b, off, v, 8);
}

// Each case pairs a request with its full SENSOR_REQUEST_SIZE wire image, then checks encoding,
// decoding and re-encoding against that one image.
TEST(SensorRequestCodec, WireImages)
{
	struct tc {
		const char *name;
		sensor_request req;
		bytes wire;
	};
	// Starts from an all-zero buffer, puts the opcode in bytes 0..3, and lets fill write the
	// argument at byte 8. Any byte that fill does not touch must come out zero.
	auto image = [](uint32_t op, auto fill) {
		bytes b(SENSOR_REQUEST_SIZE, 0);
		le(b, 0, op, 4);
		fill(b);
		return b;
	};
	const tc cases[] = {
		{"status", {SENSOR_OP_STATUS, 0, 0.0}, image(0, [](bytes &) {})},
		{"set coll on", {SENSOR_OP_SET_COLL, 5, 0.0}, image(1, [](bytes &b) { le(b, 8, 5, 4); })},
		// Negative: bytes 12..15 stay zero, no sign extension into them.
		{"set coll negative", {SENSOR_OP_SET_COLL, -1, 0.0},
		 image(1, [](bytes &b) { le(b, 8, 0xffffffffu, 4); })},
		{"set zero", {SENSOR_OP_SET_ZERO, 0, -90.5}, image(2, [](bytes &b) { le_f64(b, 8, -90.5); })},
		{"set zero nudged", {SENSOR_OP_SET_ZERO, 0, 0.0001},
		 image(2, [](bytes &b) { le_f64(b, 8, 0.0001); })},
		// Arguments of other opcodes are sent as zero.
		{"reserved ignores args", {SENSOR_OP_RESERVED, 9, 1.5}, image(3, [](bytes &) {})},
		{"unknown opcode", {0x01020307u, 0, 0.0}, image(0x01020307u, [](bytes &) {})},
	};
	// The output is prefilled with 0xAA, so any byte the encoder fails to write shows up as a
	// mismatch. The decode-then-encode pass must then give back the same bytes.
	for (const tc &c : cases) {
		SCOPED_TRACE(c.name);
		uint8_t out[SENSOR_REQUEST_SIZE];
		memset(out, 0xAA, sizeof out);
		sensor_request_encode(c.req, out);
		EXPECT_EQ(bytes(out, out + sizeof out), c.wire);

		sensor_request back;
		ASSERT_EQ(sensor_request_decode(c.wire.data(), c.wire.size(), &back), 0);
		EXPECT_EQ(back.opcode, c.req.opcode);
		// Only the argument that belongs to the opcode is compared, since the arguments of other
		// opcodes are not sent and cannot come back.
		if (c.req.opcode == SENSOR_OP_SET_COLL) {
			EXPECT_EQ(back.coll, c.req.coll);
		}
		if (c.req.opcode == SENSOR_OP_SET_ZERO) {
			EXPECT_EQ(back.zero_degs, c.req.zero_degs);
		}
		uint8_t again[SENSOR_REQUEST_SIZE];
		sensor_request_encode(back, again);
		EXPECT_EQ(bytes(again, again + sizeof again), c.wire);
	}
}

// Gives each field a value with distinct bytes: a negative coll_ctl, a uint32 near its maximum,
// one with the top bit set, and an angle of -1/3600 that has no short binary form.
sensor_reply sample_reply()
{
	sensor_reply r;
	r.ts_us = 0x0102030405060708LL;
	r.opcode = 7;
	r.status = 400;
	strcpy(r.text, "invalid opcode 7");
	r.coll_ctl = -5;
	r.enc_active = 1;
	r.pulses_per_revolution = 12800;
	r.steps_per_period = 4;
	r.enc_last_s = 0xfffffff0u;
	r.angle_degs = -1.0 / 3600.0;
	r.zero_degs = 179.25;
	r.ldr_active = 1;
	r.ldr_last_s = 1234;
	r.cam_active = 0;
	r.cam_last_s = 0x80000001u;
	r.p_offset_hori = 0.125;
	r.p_offset_vert = -0.0625;
	for (int i = 0; i < 9; i++)
		r.p_rot[i] = i - 4.5;
	return r;
}

// Builds the 192-byte reply independently of the module. The timestamp sits at 0, the opcode at 8,
// the status at 12, and the 32-byte text at 16..47. The integers run from 48, bytes 68..71 stay
// zero before the doubles start at 72, and the nine rotation doubles end exactly at 192.
TEST(SensorReplyCodec, EveryFieldAtItsOffset)
{
	const sensor_reply r = sample_reply();
	bytes want(SENSOR_REPLY_SIZE, 0);
	le(want, 0, static_cast<uint64_t>(r.ts_us), 8);
	le(want, 8, 7, 4);
	le(want, 12, 400, 4);
	memcpy(&want[16], "invalid opcode 7", 16);
	le(want, 48, static_cast<uint32_t>(-5), 4);
	le(want, 52, 1, 4);
	le(want, 56, 12800, 4);
	le(want, 60, 4, 4);
	le(want, 64, 0xfffffff0u, 4);
	le_f64(want, 72, r.angle_degs);
	le_f64(want, 80, 179.25);
	le(want, 88, 1, 4);
	le(want, 92, 1234, 4);
	le(want, 100, 0x80000001u, 4);
	le_f64(want, 104, 0.125);
	le_f64(want, 112, -0.0625);
	for (int i = 0; i < 9; i++)
		le_f64(want, 120 + 8 * i, i - 4.5);

	uint8_t out[SENSOR_REPLY_SIZE];
	memset(out, 0xAA, sizeof out); // stale bytes must not leak into gaps
	sensor_reply_encode(r, out);
	ASSERT_EQ(bytes(out, out + sizeof out), want);

	sensor_reply back;
	ASSERT_EQ(sensor_reply_decode(want.data(), want.size(), &back), 0);
	uint8_t again[SENSOR_REPLY_SIZE];
	sensor_reply_encode(back, again);
	EXPECT_EQ(bytes(again, again + sizeof again), want);
	EXPECT_STREQ(back.text, "invalid opcode 7");
	EXPECT_EQ(back.ts_us, r.ts_us);
	EXPECT_EQ(back.angle_degs, r.angle_degs);
}

TEST(SensorReplyCodec, TextStaysTerminated)
{
	// A full 32-character text from us is cut to 31 plus the zero.
	sensor_reply r;
	memset(r.text, 'x', sizeof r.text);
	uint8_t out[SENSOR_REPLY_SIZE];
	sensor_reply_encode(r, out);
	// Bytes 16..46 hold 31 'x' and byte 47 holds the terminator.
	EXPECT_EQ(out[16 + 30], 'x');
	EXPECT_EQ(out[16 + 31], 0);

	// A peer that fills all 32 bytes does not make us read past the field.
	bytes in(SENSOR_REPLY_SIZE, 0);
	memset(&in[16], 'y', 32);
	sensor_reply back;
	ASSERT_EQ(sensor_reply_decode(in.data(), in.size(), &back), 0);
	// The decoder copies at most 31 of the 32 bytes and terminates the text itself.
	EXPECT_EQ(strlen(back.text), 31u);
}

// The lengths sit on each side of the request size (16) and the reply size (192), with 0 for both.
// The sentinels 99 and 42 show that a refused decode writes nothing into the record.
TEST(SensorCodecs, WrongLengthsAreRefusedAndLeaveTheRecord)
{
	const uint8_t buf[256] = {1, 2, 3};
	for (size_t len : {0, 15, 17, 191, 193}) {
		SCOPED_TRACE(len);
		sensor_request req;
		req.opcode = 99;
		sensor_reply rep;
		rep.status = 42;
		if (len <= 17) {
			EXPECT_EQ(sensor_request_decode(buf, len, &req), -1);
		}
		EXPECT_EQ(sensor_reply_decode(buf, len, &rep), -1);
		EXPECT_EQ(req.opcode, 99u);
		EXPECT_EQ(rep.status, 42);
	}
	// The canned refusal is the text plus its terminating zero, exactly SENSOR_REQUEST_SIZE bytes.
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(sensor_invalid_request),
			      SENSOR_REQUEST_SIZE),
		  std::string("Invalid Request\0", 16));
}

// A REP server in a private temporary directory, answering from its own thread.
class MsgqLink : public ::testing::Test {
protected:
	// mkdtemp creates a unique directory, so the ipc socket file inside it cannot collide with
	// another run of the test.
	void SetUp() override
	{
		char tmpl[] = "/tmp/msgq_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		url_ = "ipc://" + dir_ + "/ctl.rep";
	}

	// The server thread is joined before rep_ is reset, so the socket is not closed while the
	// thread may still be using it. The socket file and the directory are then removed.
	void TearDown() override
	{
		if (server_.joinable())
			server_.join();
		rep_.reset();
		unlink((dir_ + "/ctl.rep").c_str());
		rmdir(dir_.c_str());
	}

	// Serves `count` requests with `answer`, which maps a received message to
	// the bytes to send back. Polls the way sensorhub's main loop does.
	template <typename F> void serve(int count, F answer)
	{
		ASSERT_EQ(msgq_open_reply(&rep_, url_.c_str()), 0);
		// The thread copies count and answer. Its 5 s deadline ends the loop even if the client
		// never sends, so that TearDown's join returns. On EAGAIN it sleeps 2 ms and polls again,
		// and any other error ends the thread.
		server_ = std::thread([this, count, answer] {
			auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
			for (int served = 0; served < count && std::chrono::steady_clock::now() < deadline;) {
				uint8_t buf[64];
				size_t len = 0;
				int rv = msgq_recv_nowait(rep_, buf, sizeof buf, &len);
				if (rv == NNG_EAGAIN) {
					std::this_thread::sleep_for(std::chrono::milliseconds(2));
					continue;
				}
				if (rv != 0)
					return;
				// The copy handed to answer is capped at the 64-byte buffer, while len passes on
				// the length the receive reported.
				bytes out = answer(bytes(buf, buf + (len < sizeof buf ? len : sizeof buf)), len);
				msgq_send(rep_, out.data(), out.size());
				served++;
			}
		});
	}

	std::string dir_, url_;
	msgq_sock rep_;
	std::thread server_;
};

TEST_F(MsgqLink, ExchangeCarriesRequestAndReply)
{
	// Echoes the request's opcode, coll and zero_degs back in a reply. A request that does not
	// decode gets the canned refusal instead.
	serve(2, [](const bytes &msg, size_t len) {
		sensor_request req;
		sensor_reply rep;
		if (sensor_request_decode(msg.data(), len, &req) != 0)
			return bytes(sensor_invalid_request, sensor_invalid_request + SENSOR_REQUEST_SIZE);
		rep.opcode = req.opcode;
		rep.coll_ctl = req.coll;
		rep.zero_degs = req.zero_degs;
		strcpy(rep.text, "ok");
		bytes out(SENSOR_REPLY_SIZE);
		sensor_reply_encode(rep, out.data());
		return out;
	});
	msgq_sock req;
	ASSERT_EQ(msgq_open_request(&req, url_.c_str()), 0);

	sensor_request r1;
	r1.opcode = SENSOR_OP_SET_COLL;
	r1.coll = 5;
	sensor_reply rep;
	ASSERT_EQ(msgq_exchange(req, r1, &rep), 0);
	EXPECT_EQ(rep.opcode, SENSOR_OP_SET_COLL);
	EXPECT_EQ(rep.coll_ctl, 5);
	EXPECT_STREQ(rep.text, "ok");

	sensor_request r2;
	r2.opcode = SENSOR_OP_SET_ZERO;
	r2.zero_degs = -90.0;
	ASSERT_EQ(msgq_exchange(req, r2, &rep), 0);
	EXPECT_EQ(rep.opcode, SENSOR_OP_SET_ZERO);
	EXPECT_EQ(rep.zero_degs, -90.0);
}

TEST_F(MsgqLink, WrongSizedRepliesFailAndLeaveTheCopy)
{
	// Replies of 16, 191, 193 and 0 bytes must each fail with NNG_EPROTO. The counter is atomic
	// because the server thread advances it.
	const size_t sizes[] = {SENSOR_REQUEST_SIZE, SENSOR_REPLY_SIZE - 1, SENSOR_REPLY_SIZE + 1, 0};
	std::atomic<int> i{0};
	serve(4, [&](const bytes &, size_t) { return bytes(sizes[i++], 0x11); });
	msgq_sock req;
	ASSERT_EQ(msgq_open_request(&req, url_.c_str()), 0);
	for (size_t n : sizes) {
		SCOPED_TRACE(n);
		sensor_reply rep;
		rep.ts_us = 77;
		// ts_us preset to 77 shows that a failed exchange leaves the caller's reply untouched.
		EXPECT_EQ(msgq_exchange(req, sensor_request{}, &rep), NNG_EPROTO);
		EXPECT_EQ(rep.ts_us, 77);
	}
}

TEST_F(MsgqLink, ServerSeesTheRealLengthOfOddMessages)
{
	std::vector<size_t> seen;
	std::mutex m;
	serve(2, [&](const bytes &, size_t len) {
		std::lock_guard<std::mutex> g(m);
		seen.push_back(len);
		return bytes(sensor_invalid_request, sensor_invalid_request + SENSOR_REQUEST_SIZE);
	});
	msgq_sock req;
	ASSERT_EQ(msgq_open_request(&req, url_.c_str()), 0);
	// Sends raw messages of odd sizes, bypassing msgq_exchange. The reply is read with
	// NNG_FLAG_ALLOC, so nng allocates the buffer and it must be released with nng_free.
	for (size_t n : {size_t{15}, size_t{40}}) {
		bytes msg(n, 0);
		ASSERT_EQ(msgq_send(req, msg.data(), msg.size()), 0);
		void *buf = nullptr;
		size_t sz = 0;
		ASSERT_EQ(nng_recv(req.get(), &buf, &sz, NNG_FLAG_ALLOC), 0);
		EXPECT_EQ(std::string(static_cast<char *>(buf), sz), std::string("Invalid Request\0", 16));
		nng_free(buf, sz);
	}
	// The join ends the server before seen is read, so both lengths are in place.
	server_.join();
	EXPECT_EQ(seen, (std::vector<size_t>{15, 40}));
}

TEST_F(MsgqLink, NoServerFailsWithinTheTimeouts)
{
	msgq_sock req;
	// Dialling an absent server is not an error: nng retries in the background.
	ASSERT_EQ(msgq_open_request(&req, url_.c_str()), 0);
	sensor_reply rep;
	rep.ts_us = 5;
	auto t0 = std::chrono::steady_clock::now();
	// With nobody answering, the exchange must fail within the send and receive timeouts plus 200
	// ms of slack, and must leave rep unchanged.
	int rv = msgq_exchange(req, sensor_request{}, &rep);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
			  .count();
	EXPECT_NE(rv, 0);
	EXPECT_EQ(rep.ts_us, 5);
	EXPECT_LE(ms, MSGQ_SEND_TIMEOUT_MS + MSGQ_RECV_TIMEOUT_MS + 200);
}

TEST(MsgqSocket, CloseTwiceAndBadAddresses)
{
	msgq_sock none;
	// A default-constructed socket and a null pointer are both refused with NNG_EINVAL.
	EXPECT_EQ(msgq_close(&none), NNG_EINVAL);
	EXPECT_EQ(msgq_close(nullptr), NNG_EINVAL);

	msgq_sock s;
	testing::internal::CaptureStderr();
	// An unknown scheme fails, leaves s invalid, and prints the URL with nng's text for the error
	// code.
	int rv = msgq_open_request(&s, "nosuch://x");
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(rv, 0);
	EXPECT_FALSE(s.valid());
	EXPECT_EQ(err, std::string("msgq_open_request on 'nosuch://x' error, ") + nng_strerror(rv) + "\n");

	testing::internal::CaptureStderr();
	// Listening fails here because the directory for the socket file does not exist.
	rv = msgq_open_reply(&s, "ipc:///nonexistent-dir-for-msgq-test/x.rep");
	err = testing::internal::GetCapturedStderr();
	EXPECT_NE(rv, 0);
	EXPECT_EQ(err, std::string("msgq_open_reply 'ipc:///nonexistent-dir-for-msgq-test/x.rep' error, ") +
			       nng_strerror(rv) + "\n");

	char tmpl[] = "/tmp/msgq_test.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string url = std::string("ipc://") + tmpl + "/r";
	ASSERT_EQ(msgq_open_reply(&s, url.c_str()), 0);
	EXPECT_EQ(msgq_close(&s), 0);
	// A second close of the same socket returns NNG_EINVAL, which shows that the first close reset
	// the handle.
	EXPECT_EQ(msgq_close(&s), NNG_EINVAL);
	unlink((std::string(tmpl) + "/r").c_str());
	rmdir(tmpl);
}

} // namespace
