// Control-board link: command frames, the receive scan, and the link itself
// driven over a pseudo-terminal pair standing in for the board.
#include "sercmd/sercmd.h"

#include "base/clock.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Reads one byte from each two-digit hex group, stepping three characters to skip the separator;
// the `i + 2 <= size` test lets the last group end the string without a trailing space. For
// example, "7B A6" gives {0x7B, 0xA6}, and an empty string gives an empty vector.
bytes hex(const std::string &text)
{
	bytes out;
	for (size_t i = 0; i + 2 <= text.size(); i += 3)
		out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
	return out;
}

// Joins the parts in the order given, so a test can lay out a line of garbage, bad frames and good
// frames exactly as the board would send them.
bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// A well-formed board frame (op 'A') around `payload`.
bytes board_frame(char type, const bytes &payload)
{
	// Six bytes surround the payload: start, length, op, type, checksum and end. The length byte
	// ORs that total into 0xA0, so ack(0) with a one-byte payload gets 0xA7 and is 7 bytes long.
	// Only the low five bits hold the length, so this helper builds a well-formed frame only for
	// payloads of up to 25 bytes.
	bytes f = {0x7B, static_cast<uint8_t>(0xA0 | (payload.size() + 6)), 'A', static_cast<uint8_t>(type)};
	f.insert(f.end(), payload.begin(), payload.end());
	// The checksum XORs every byte from the length byte through the end of the payload, leaving
	// out the start byte. It is written before the end byte, which it does not cover.
	uint8_t sum = 0;
	for (size_t i = 1; i < f.size(); i++)
		sum ^= f[i];
	f.push_back(sum);
	f.push_back(0x7D);
	return f;
}

// st 2, turn -1, angle -10.00, tempre 25.1, sw [3 T L], err 0x81
const bytes STATE_PAYLOAD = hex("02 FF FC 18 00 FB 03 54 4C 81");
// STATE is 16 bytes long. Index 4 is the first payload byte (st), index 14 is the checksum and
// index 15 is the end byte, and the cases below rely on these positions.
const bytes STATE = board_frame('S', STATE_PAYLOAD);
bytes ack(uint8_t code)
{
	return board_frame('C', {code});
}

// Used by both the scan tests and the link tests, so a state that travels through the reader
// thread must decode the same way as a direct scan of STATE.
void expect_state(const sercmd_state &s)
{
	EXPECT_EQ(s.st, 2);
	EXPECT_EQ(s.turn, -1);
	EXPECT_DOUBLE_EQ(s.angle, -10.0);
	EXPECT_FLOAT_EQ(s.tempre, 25.1f);
	EXPECT_EQ(s.sw[0], 3);
	EXPECT_EQ(s.sw[1], 'T');
	EXPECT_EQ(s.sw[2], 'L');
	EXPECT_EQ(s.err, 0x81);
}

// ---- command frames ----

TEST(SercmdFrame, MiscCommands)
{
	// Each misc frame has no payload, so its length byte is A6 (0xA0|6). The checksum follows
	// board_frame's rule: for READPARAMS, A6 ^ 43 ^ 52 = B7.
	const struct {
		int code;
		const char *frame; // nullptr: refused
	} cases[] = {
		{MISC_OP_READPARAMS, "7B A6 43 52 B7 7D"},
		{MISC_OP_GETSTATE, "7B A6 43 41 A4 7D"},
		{MISC_OP_SELFCHECK, "7B A6 43 43 A6 7D"},
		{MISC_OP_F, "7B A6 43 46 A3 7D"},
		{MISC_OP_SOFTRESET, "7B A6 43 45 A0 7D"},
		{MISC_OP_INITOK, "7B A6 43 49 AC 7D"},
		{MISC_OP_SELFLEARN, "7B A6 43 44 A1 7D"},
		{MISC_OP_SETERROR, nullptr},
		{1234, nullptr},
		{1001, nullptr},
		{0, nullptr},
		{-1002, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.code);
		sercmd_misc_frame f;
		// Prefilling with 0xEE shows that a refused code returns before it writes anything into
		// the caller's buffer.
		f.fill(0xEE);
		if (c.frame) {
			ASSERT_EQ(sercmd_frame_misc(c.code, f), 0);
			EXPECT_EQ(bytes(f.begin(), f.end()), hex(c.frame));
		} else {
			EXPECT_EQ(sercmd_frame_misc(c.code, f), SERCMD_EINVAL);
			EXPECT_EQ(f[0], 0xEE);
		}
	}
}

// A motion frame is 11 bytes (AB = 0xA0|11). It carries the value and the speed as big-endian
// 16-bit fields, scaled by 100 and by 10. For example, 90 becomes 9000 = 23 28, -10 becomes -1000
// = FC 18 in two's complement, 12.345 truncates to 1234 = 04 D2, and speed 20 becomes 200 = 00 C8.
// A rotate only sends the sign of its value: 00 01 when positive, FF FF otherwise.
TEST(SercmdFrame, MotionCommands)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const struct {
		const char *name;
		int mode;
		float value, speed;
		const char *frame;
	} cases[] = {
		{"stop", MOTION_STOP, 0, 0, "7B AB 4D 41 50 00 00 00 00 F7 7D"},
		{"stop ignores its values", MOTION_STOP, nan, nan, "7B AB 4D 41 50 00 00 00 00 F7 7D"},
		{"goto 90 at 20", MOTION_GOTO, 90.0f, 20.0f, "7B AB 4D 41 53 23 28 00 C8 37 7D"},
		{"goto -10 at 20", MOTION_GOTO, -10.0f, 20.0f, "7B AB 4D 41 53 FC 18 00 C8 D8 7D"},
		{"goto truncates 12.345", MOTION_GOTO, 12.345f, 20.0f, "7B AB 4D 41 53 04 D2 00 C8 EA 7D"},
		{"goto to the last target the field holds", MOTION_GOTO, 327.67f, 20.0f,
		 "7B AB 4D 41 53 7F FF 00 C8 BC 7D"},
		{"goto to the first target the field holds", MOTION_GOTO, -327.68f, 20.0f,
		 "7B AB 4D 41 53 80 00 00 C8 BC 7D"},
		{"rotate ccw", MOTION_ROTATE, 1.0f, 20.0f, "7B AB 4D 43 53 00 01 00 C8 3F 7D"},
		{"rotate cw", MOTION_ROTATE, -1.0f, 20.0f, "7B AB 4D 43 53 FF FF 00 C8 3E 7D"},
		{"rotate direction 0 is cw", MOTION_ROTATE, 0.0f, 20.0f, "7B AB 4D 43 53 FF FF 00 C8 3E 7D"},
		{"unknown mode rotates", 7, 1.0f, 20.0f, "7B AB 4D 43 53 00 01 00 C8 3F 7D"},
		// The speed field is unsigned: its whole range is usable.
		{"speed 0", MOTION_GOTO, 0.0f, 0.0f, "7B AB 4D 41 53 00 00 00 00 F4 7D"},
		{"the highest speed the field holds", MOTION_GOTO, 0.0f, 6553.5f, "7B AB 4D 41 53 00 00 FF FF F4 7D"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sercmd_motion_frame f;
		ASSERT_EQ(sercmd_frame_motion(c.mode, c.value, c.speed, f), 0);
		EXPECT_EQ(bytes(f.begin(), f.end()), hex(c.frame));
	}
}

// A value whose image does not fit its 16-bit field would reach the board as
// another value: 400 degrees as -255.36, a speed of -1 as 6553.5.
TEST(SercmdFrame, MotionRefusesValuesThatDoNotFitTheirField)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float inf = std::numeric_limits<float>::infinity();
	// The edges come from the scaling. 327.68 × 100 = 32768 is one past the signed 16-bit maximum,
	// and 6553.6 × 10 = 65536 is one past the unsigned maximum. Products beyond int32, NaN and
	// infinity are refused before any field is formed.
	const struct {
		const char *name;
		int mode;
		float value, speed;
	} cases[] = {
		{"NaN angle", MOTION_GOTO, nan, 20.0f},
		{"infinite angle", MOTION_GOTO, inf, 20.0f},
		{"angle product over int32", MOTION_GOTO, 3e7f, 20.0f},
		{"angle product under int32", MOTION_GOTO, -3e7f, 20.0f},
		{"speed product reaches 2^31", MOTION_GOTO, 0.0f, 214748368.0f},
		{"target 400", MOTION_GOTO, 400.0f, 20.0f},
		{"target one step past the field", MOTION_GOTO, 327.68f, 20.0f},
		{"target one step below the field", MOTION_GOTO, -327.69f, 20.0f},
		{"speed one step past the field", MOTION_GOTO, 0.0f, 6553.6f},
		{"negative speed", MOTION_GOTO, 90.0f, -1.0f},
		{"negative speed that truncates to 0", MOTION_GOTO, 90.0f, -0.01f},
		{"rotate negative speed", MOTION_ROTATE, 1.0f, -20.0f},
		{"NaN speed", MOTION_GOTO, 90.0f, nan},
		{"infinite speed", MOTION_GOTO, 90.0f, -inf},
		{"rotate NaN speed", MOTION_ROTATE, 1.0f, nan},
		{"rotate huge speed", MOTION_ROTATE, 1.0f, 1e9f},
		{"rotate NaN direction", MOTION_ROTATE, nan, 20.0f},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sercmd_motion_frame f;
		f.fill(0xEE);
		// A refusal returns SERCMD_EINVAL and leaves the first byte of the frame as it was.
		EXPECT_EQ(sercmd_frame_motion(c.mode, c.value, c.speed, f), SERCMD_EINVAL);
		EXPECT_EQ(f[0], 0xEE);
	}
}

// ---- receive scan ----

TEST(SercmdScan, StateFieldsAndArrivalTime)
{
	// The time passed to the scan becomes the record's ts_us, so the arrival time is the time of
	// the read that finished the frame.
	sercmd_scan_result r = sercmd_scan(STATE.data(), STATE.size(), 123456);
	ASSERT_TRUE(r.has_state);
	EXPECT_EQ(r.state.ts_us, 123456u);
	expect_state(r.state);
	// used counts the bytes the caller may drop, so here the whole frame is consumed.
	EXPECT_EQ(r.used, STATE.size());
	EXPECT_FALSE(r.has_param || r.has_ack);
	EXPECT_EQ(r.out + r.err, "");
}

TEST(SercmdScan, ParamFields)
{
	// The 17-byte payload makes the frame 23 bytes. Its fields are, in order, 32 → gear 50, 9C40 →
	// 40000, 0E10 = 3600 → 360.0, FF9C = -100 → -10.0, FFFFFF85 → -123 as four bytes, FDE8 →
	// 65000, 00C8 = 200 → 20.0, and FFEC = -20 → -2.0.
	const bytes f = board_frame('P', hex("32 9C 40 0E 10 FF 9C FF FF FF 85 FD E8 00 C8 FF EC"));
	ASSERT_EQ(f.size(), SERCMD_PARAM_FRAME_LEN);
	sercmd_scan_result r = sercmd_scan(f.data(), f.size(), 77);
	ASSERT_TRUE(r.has_param);
	EXPECT_EQ(r.param.ts_us, 77u);
	EXPECT_EQ(r.param.gear, 50);
	EXPECT_EQ(r.param.elec_gear, 40000);
	EXPECT_FLOAT_EQ(r.param.limit[0], 360.0f);
	EXPECT_FLOAT_EQ(r.param.limit[1], -10.0f);
	EXPECT_EQ(r.param.learn[0], -123);
	EXPECT_EQ(r.param.learn[1], 65000);
	EXPECT_FLOAT_EQ(r.param.heater[0], 20.0f);
	EXPECT_FLOAT_EQ(r.param.heater[1], -2.0f);
}

TEST(SercmdScan, Cases)
{
	bytes bad_end = STATE;
	bad_end.back() = 0x00;
	bytes bad_sum = STATE;
	// Flipping one bit of the checksum byte makes the checksum test fail while the start, length
	// and end bytes stay valid.
	bad_sum[14] ^= 0x01;
	bytes state_st9 = STATE;
	state_st9[4] = 9;
	// Setting st to 9 changes one payload byte from 2 to 9, so XORing the checksum by 2 ^ 9 keeps
	// the frame valid.
	state_st9[14] ^= 2 ^ 9;
	// An 11-byte payload makes a 17-byte state frame. The extra byte after the usual ten should be
	// ignored.
	bytes long_state = board_frame('S', cat({STATE_PAYLOAD, {0x55}}));

	const struct {
		const char *name;
		bytes in;
		size_t used;
		// used is what the scan consumed. The st and ack_code columns record which records it
		// produced, and out and err hold its messages.
		int st;       // -1: no state found
		int ack_code; // -1: no ack found
		const char *out, *err;
	} cases[] = {
		{"fewer than five bytes wait", hex("7B A6 43 41"), 0, -1, -1, "", ""},
		{"incomplete frame kept from its start", cat({hex("00 11"), bytes(STATE.begin(), STATE.begin() + 10)}),
		 2, -1, -1, "", ""},
		{"garbage before a frame", cat({hex("00 11 7B 11"), STATE}), 20, 2, -1, "", ""},
		{"ack 0 is silent", ack(0), 7, -1, 0, "", ""},
		{"ack 3 is reported", ack(3), 7, -1, 3, "", "sercmd ack code=3\n"},
		{"bad end skips the claimed length", cat({bad_end, ack(0)}), 23, -1, 0, "", "sercm end syn failed\n"},
		{"bad checksum skips the frame", cat({bad_sum, ack(0)}), 23, -1, 0, "", "sercmd sumcheck failed\n"},
		{"unknown type dropped", board_frame('X', {}), 6, -1, -1,
		 "sercmd drop unsupported op word='A' type='X'\n", ""},
		{"short state at the end dropped", cat({ack(0), board_frame('S', {})}), 13, -1, 0,
		 "sercmd drop unsupported op word='A' type='S'\n", ""},
		{"short param dropped", board_frame('P', hex("01 02 03")), 9, -1, -1,
		 "sercmd drop unsupported op word='A' type='P'\n", ""},
		{"short ack dropped", board_frame('C', {}), 6, -1, -1,
		 "sercmd drop unsupported op word='A' type='C'\n", ""},
		{"longer state read at fixed positions", long_state, 17, 2, -1, "", ""},
		{"last of two states wins", cat({STATE, state_st9}), 32, 9, -1, "", ""},
		{"longest length waits for its bytes", cat({hex("7B BF"), ack(0)}), 0, -1, -1, "", ""},
	};
	// Each case is scanned on its own. The used column shows where the next read would resume. For
	// example, bad_end followed by ack(0) uses 16 + 7 = 23 bytes. "7B BF" claims 31 bytes, but
	// only 9 have arrived, so the scan stops at 0 and the ack behind it waits too.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sercmd_scan_result r = sercmd_scan(c.in.data(), c.in.size(), 5);
		EXPECT_EQ(r.used, c.used);
		EXPECT_EQ(r.has_state ? r.state.st : -1, c.st);
		EXPECT_EQ(r.has_ack ? r.ack.code : -1, c.ack_code);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
	}
}

// A length byte under 6 once made the scan stand still (0) or look before the
// frame (1-5); such a byte pair must read as garbage.
TEST(SercmdScan, LengthUnderSixIsNotAFrameStart)
{
	// Lengths 0 to 5 cannot even cover the frame's own six framing bytes. The input is fully used,
	// the ack behind it is found and nothing is printed, so each such pair is passed over as
	// garbage without a message.
	for (uint8_t len = 0; len < 6; len++) {
		SCOPED_TRACE(len);
		// Exact-size heap copy so a sanitizer sees any read outside it.
		const bytes in = cat({{0x7B, static_cast<uint8_t>(0xA0 | len), 0x7D, 0x7D}, ack(0)});
		sercmd_scan_result r = sercmd_scan(in.data(), in.size(), 5);
		EXPECT_TRUE(r.has_ack);
		EXPECT_EQ(r.used, in.size());
		EXPECT_EQ(r.out + r.err, "");
	}
}

// The reader scans whatever one read delivered and keeps the tail: a stream
// cut anywhere must give the same records and messages as in one piece, and a
// frame completed by the second read carries the second read's time.
TEST(SercmdScan, StreamCutAnywhere)
{
	// Flipping a bit of the 7-byte ack's checksum yields one sumcheck message. The 'Q' frame at
	// the end yields one drop message, and the leading "00 7B 11" is garbage that holds a start
	// byte.
	bytes bad_sum = ack(0);
	bad_sum[5] ^= 0x40;
	const bytes param = board_frame('P', bytes(17, 0x01));
	const bytes stream = cat({hex("00 7B 11"), STATE, ack(3), bad_sum, param, board_frame('Q', {})});
	const size_t state_at = 3, state_end = state_at + STATE.size();
	const sercmd_scan_result whole = sercmd_scan(stream.data(), stream.size(), 1);
	ASSERT_TRUE(whole.has_state && whole.has_ack && whole.has_param);
	ASSERT_EQ(whole.used, stream.size());

	// Each cut is scanned at time 1 and the used bytes are dropped, as the reader does with its
	// buffer. The rest is then appended and scanned at time 2, so every record and every message
	// must come out of exactly one of the two scans.
	for (size_t cut = 0; cut <= stream.size(); cut++) {
		SCOPED_TRACE(cut);
		bytes rx(stream.begin(), stream.begin() + cut);
		sercmd_scan_result a = sercmd_scan(rx.data(), rx.size(), 1);
		rx.erase(rx.begin(), rx.begin() + a.used);
		rx.insert(rx.end(), stream.begin() + cut, stream.end());
		sercmd_scan_result b = sercmd_scan(rx.data(), rx.size(), 2);
		EXPECT_EQ(b.used, rx.size());
		EXPECT_EQ(a.has_state + b.has_state, 1);
		EXPECT_EQ(a.has_ack + b.has_ack, 1);
		EXPECT_EQ(a.has_param + b.has_param, 1);
		EXPECT_EQ(a.out + b.out, whole.out);
		EXPECT_EQ(a.err + b.err, whole.err);
		const sercmd_state &s = a.has_state ? a.state : b.state;
		expect_state(s);
		// A cut before state_end leaves the state unfinished, or not yet started, so the second
		// scan completes it and stamps time 2. Any later cut finishes it in the first scan at time
		// 1.
		EXPECT_EQ(s.ts_us, cut < state_end ? 2u : 1u);
		if (cut > state_at && cut < state_end) {
			EXPECT_LE(a.used, state_at); // the partial frame stays for the next read
		}
	}
}

// Random lines full of start bytes and plausible length bytes: the scan stays
// inside the buffer (checked by the sanitizer build) and always leaves less
// than one frame behind, so the receive buffer never fills.
TEST(SercmdScan, HostileBytesStayInBounds)
{
	// A fixed seed makes any failing round repeat on the next run.
	std::mt19937 rng(20240601);
	const uint8_t likely[] = {0x7B, 0x7D, 0xA0, 0xA5, 0xA6, 0xA7, 0xB0, 0xBF, 'A', 'S', 'P', 'C'};
	for (int round = 0; round < 3000; round++) {
		bytes in(rng() % 80);
		for (uint8_t &b : in)
			b = rng() % 2 ? likely[rng() % sizeof likely] : static_cast<uint8_t>(rng());
		sercmd_scan_result r = sercmd_scan(in.data(), in.size(), 1);
		ASSERT_LE(r.used, in.size());
		// A length byte claims at most 31 bytes (0x1F). Leaving 31 or more would mean a complete
		// claimed frame was left unscanned.
		ASSERT_LT(in.size() - r.used, 31u);
	}
	// A null buffer of length zero consumes nothing.
	EXPECT_EQ(sercmd_scan(nullptr, 0, 1).used, 0u);
}

// ---- result codes ----

TEST(SercmdCodes, ShortWriteIsAFailure)
{
	// The frame is 11 bytes long. Anything short of a full write is treated as a failure: the
	// saved errno is used when one exists, and EIO otherwise.
	const struct {
		ssize_t written;
		int err, want;
	} cases[] = {
		{11, 0, 0},
		{5, 0, EIO},         // part of a frame on the line
		{0, 0, EIO},         // nothing written and no errno to report
		{-1, EAGAIN, EAGAIN},
		{-1, 0, EIO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.written);
		EXPECT_EQ(sercmd_write_status(c.written, 11, c.err), c.want);
	}
}

TEST(SercmdCodes, Texts)
{
	EXPECT_STREQ(sercmd_strerror(SERCMD_EINVAL), "Invalid Arguments");
	EXPECT_STREQ(sercmd_strerror(SERCMD_ENOTSUP), "Not Support");
	EXPECT_STREQ(sercmd_strerror(SERCMD_EREFUSE), "Refuse");
	EXPECT_STREQ(sercmd_strerror(SERCMD_ENODATA), "No data");
	EXPECT_STREQ(sercmd_strerror(SERCMD_EBUSY), "Device Busy");
	// Codes outside the SERCMD set fall through to the C library's text.
	EXPECT_EQ(std::string(sercmd_strerror(EINVAL)), std::strerror(EINVAL));
}

// ---- the link over a pseudo-terminal ----

const bytes GETSTATE = hex("7B A6 43 41 A4 7D");

// Splits what the link wrote into frames: all of its frames are whole
// writes, so anything but a frame (or a tail still arriving) is a fault.
std::vector<bytes> split_frames(const bytes &line)
{
	// Frames are walked by the low five bits of their length byte. Only A6 and AB are accepted as
	// length bytes, the 6- and 11-byte command sizes, so len is never 0 and the walk always
	// advances.
	std::vector<bytes> out;
	for (size_t i = 0; i + 2 <= line.size();) {
		size_t len = line[i + 1] & 0x1F;
		if (line[i] != 0x7B || (line[i + 1] != 0xA6 && line[i + 1] != 0xAB)) {
			ADD_FAILURE() << "not a frame at " << i;
			break;
		}
		// A frame whose bytes are still on their way ends the walk without a failure.
		if (len > line.size() - i)
			break;
		out.emplace_back(line.begin() + i, line.begin() + i + len);
		i += len;
	}
	return out;
}

// Removes the GETSTATE polls the link sends by itself, which can fall between the test's own
// commands at any point.
std::vector<bytes> without_polls(const std::vector<bytes> &frames)
{
	std::vector<bytes> out;
	for (const bytes &f : frames)
		if (f != GETSTATE)
			out.push_back(f);
	return out;
}

// The count includes "." and ".." and the directory's own descriptor. It is only compared with
// another count taken the same way, so these extras cancel out.
int open_fds()
{
	int n = 0;
	if (DIR *d = opendir("/proc/self/fd")) {
		while (readdir(d))
			n++;
		closedir(d);
	}
	return n;
}

class SercmdLink : public ::testing::Test {
protected:
	void SetUp() override
	{
		char name[128];
		// The slave's path is what the link opens. The fixture keeps its own slave descriptor open
		// so the terminal outlives each link.
		ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
		path_ = name;
		// Keeps the master nonblocking, so a read after poll can never hang read_line past its
		// deadline.
		ASSERT_EQ(fcntl(master_, F_SETFL, O_NONBLOCK), 0);
	}
	void TearDown() override
	{
		// The link is destroyed before the pty closes. Tests that destroy early set link_ to null,
		// which destroy accepts.
		sercmd_destroy(link_);
		// LineLossEndsTheReaderOnly closes the master itself and sets it to -1.
		if (master_ >= 0)
			close(master_);
		close(slave_);
	}

	void open_link(int baud = 460800)
	{
		ASSERT_EQ(sercmd_create(&link_, path_.c_str(), baud), 0);
		ASSERT_NE(link_, nullptr);
	}
	void feed(const bytes &b)
	{
		// Bytes written to the master arrive on the slave, where the link's reader thread receives
		// them as if the board had sent them.
		ASSERT_EQ(write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
	}
	// Appends what the link writes until `done` holds or the time is up.
	bool read_line(bytes &line, int timeout_ms, const std::function<bool(const bytes &)> &done)
	{
		const int64_t end = qor_mono_us() + int64_t{timeout_ms} * 1000;
		while (!done(line)) {
			int64_t left = end - qor_mono_us();
			if (left <= 0)
				return false;
			struct pollfd p = {master_, POLLIN, 0};
			// The poll timeout is rounded up by 1 ms, so a remainder under a millisecond does not
			// become a zero-timeout busy loop.
			if (poll(&p, 1, static_cast<int>(left / 1000) + 1) > 0) {
				uint8_t buf[512];
				ssize_t n = read(master_, buf, sizeof buf);
				if (n > 0)
					line.insert(line.end(), buf, buf + n);
			}
		}
		return true;
	}
	bool wait_state(sercmd_state *s, int timeout_ms = 3000)
	{
		// Checks every 10 ms, so the default of 3000 ms allows 300 attempts.
		for (int i = 0; i < timeout_ms / 10; i++) {
			if (sercmd_get_state(link_, s) == 0)
				return true;
			qor_sleep_us(10000);
		}
		return false;
	}

	int master_ = -1, slave_ = -1;
	std::string path_;
	sercmd *link_ = nullptr;
};

TEST_F(SercmdLink, CommandFramesOnTheLine)
{
	open_link();
	std::vector<bytes> want;
	for (int code : {MISC_OP_READPARAMS, MISC_OP_SELFCHECK, MISC_OP_F, MISC_OP_SOFTRESET, MISC_OP_INITOK,
			 MISC_OP_SELFLEARN}) {
		// The expected frames come from sercmd_frame_misc, so this checks that the link writes
		// exactly what the encoder produces, in the order sent. GETSTATE is left out because
		// without_polls would remove it.
		ASSERT_EQ(sercmd_ctrl_misc(link_, code), 0);
		sercmd_misc_frame f;
		ASSERT_EQ(sercmd_frame_misc(code, f), 0);
		want.emplace_back(f.begin(), f.end());
	}
	ASSERT_EQ(sercmd_ctrl_motion(link_, MOTION_STOP, 0, 0), 0);
	ASSERT_EQ(sercmd_ctrl_motion(link_, MOTION_GOTO, 90.0f, 20.0f), 0);
	ASSERT_EQ(sercmd_ctrl_motion(link_, MOTION_GOTO, -10.0f, 20.0f), 0);
	ASSERT_EQ(sercmd_ctrl_motion(link_, MOTION_ROTATE, 1.0f, 20.0f), 0);
	ASSERT_EQ(sercmd_ctrl_motion(link_, MOTION_ROTATE, -1.0f, 20.0f), 0);
	for (const char *f : {"7B AB 4D 41 50 00 00 00 00 F7 7D", "7B AB 4D 41 53 23 28 00 C8 37 7D",
			      "7B AB 4D 41 53 FC 18 00 C8 D8 7D", "7B AB 4D 43 53 00 01 00 C8 3F 7D",
			      "7B AB 4D 43 53 FF FF 00 C8 3E 7D"})
		want.push_back(hex(f));

	bytes line;
	// The return value is ignored, and a shortfall shows up in the comparison below.
	read_line(line, 3000, [&](const bytes &l) { return without_polls(split_frames(l)).size() >= want.size(); });
	EXPECT_EQ(without_polls(split_frames(line)), want);
}

TEST_F(SercmdLink, RefusedCommandsWriteNothing)
{
	open_link();
	const float nan = std::numeric_limits<float>::quiet_NaN();
	EXPECT_EQ(sercmd_ctrl_misc(link_, MISC_OP_SETERROR), SERCMD_EINVAL);
	EXPECT_EQ(sercmd_ctrl_misc(link_, 1234), SERCMD_EINVAL);
	EXPECT_EQ(sercmd_ctrl_motion(link_, MOTION_GOTO, nan, 20.0f), SERCMD_EINVAL);
	EXPECT_EQ(sercmd_ctrl_motion(link_, MOTION_GOTO, 90.0f, 1e9f), SERCMD_EINVAL);
	EXPECT_EQ(sercmd_ctrl_motion(link_, MOTION_ROTATE, 1.0f, nan), SERCMD_EINVAL);
	// A null link is refused with the same code as a bad argument.
	EXPECT_EQ(sercmd_ctrl_misc(nullptr, MISC_OP_READPARAMS), SERCMD_EINVAL);
	// A command that does go out marks the end of what the refusals could have written.
	ASSERT_EQ(sercmd_ctrl_misc(link_, MISC_OP_READPARAMS), 0);
	const bytes marker = hex("7B A6 43 52 B7 7D");

	bytes line;
	read_line(line, 3000, [&](const bytes &l) { return !without_polls(split_frames(l)).empty(); });
	EXPECT_EQ(without_polls(split_frames(line)), std::vector<bytes>{marker});
}

TEST_F(SercmdLink, StateSplitOverTwoReads)
{
	open_link();
	feed(bytes(STATE.begin(), STATE.begin() + 10));
	// The pause gives the reader time to take in the first ten bytes, so the rest truly arrives in
	// a second read.
	qor_sleep_us(300000);
	sercmd_state s;
	EXPECT_EQ(sercmd_get_state(link_, &s), SERCMD_ENODATA);
	const uint64_t before_rest = static_cast<uint64_t>(qor_mono_us());
	feed(bytes(STATE.begin() + 10, STATE.end()));
	ASSERT_TRUE(wait_state(&s));
	// The stamp is no earlier than the time taken just before the second part was fed, so it is
	// the time of the completing read.
	EXPECT_GE(s.ts_us, before_rest);
	expect_state(s);
}

// Every kind of bad input on the line is reported once and skipped, and the
// reader still stores the good frames behind it.
TEST_F(SercmdLink, BadInputIsReportedAndSkipped)
{
	bytes bad_end = STATE;
	bad_end.back() = 0x00;
	bytes bad_sum = STATE;
	bad_sum[14] ^= 0x01;

	// Capture starts before open_link so that the thread's enter line is caught. The link is
	// destroyed before capture ends so that the exit line is caught too.
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	open_link();
	// "00 11 7B A0 7B A3" holds start bytes with lengths under six, which must be skipped
	// silently. The rest produces one message each, in line order, split between stdout and
	// stderr.
	feed(cat({hex("00 11 7B A0 7B A3"), bad_end, bad_sum, board_frame('X', {}), ack(3), board_frame('S', {}),
		  STATE}));
	sercmd_state s;
	const bool got = wait_state(&s);
	sercmd_ack a;
	const int ack_rc = sercmd_get_ack(link_, &a);
	sercmd_destroy(link_);
	link_ = nullptr;
	const std::string out = testing::internal::GetCapturedStdout();
	const std::string err = testing::internal::GetCapturedStderr();

	ASSERT_TRUE(got);
	expect_state(s);
	ASSERT_EQ(ack_rc, 0);
	EXPECT_EQ(a.code, 3);
	EXPECT_EQ(err, "sercm end syn failed\nsercmd sumcheck failed\nsercmd ack code=3\n");
	EXPECT_EQ(out, "SerCmd read thread enter\n"
		       "sercmd drop unsupported op word='A' type='X'\n"
		       "sercmd drop unsupported op word='A' type='S'\n"
		       "SerCmd read thread exit\n");
}

TEST_F(SercmdLink, PollsStateWhenQuietAndCommandsPostponeIt)
{
	open_link();
	sercmd_state s;
	sercmd_param p;
	sercmd_ack a;
	// Before the board has sent anything, every getter reports SERCMD_ENODATA.
	EXPECT_EQ(sercmd_get_state(link_, &s), SERCMD_ENODATA);
	EXPECT_EQ(sercmd_get_param(link_, &p), SERCMD_ENODATA);
	EXPECT_EQ(sercmd_get_ack(link_, &a), SERCMD_ENODATA);

	// A silent board is asked about every 100-200 ms; allow for a busy machine.
	bytes line;
	read_line(line, 1000, [](const bytes &) { return false; });
	const std::vector<bytes> quiet = split_frames(line);
	EXPECT_EQ(without_polls(quiet).size(), 0u);
	EXPECT_GE(quiet.size(), 3u);
	EXPECT_LE(quiet.size(), 15u);

	// Commands every 30 ms keep the line busy: polls between them are rare.
	line.clear();
	for (int i = 0; i < 20; i++) {
		ASSERT_EQ(sercmd_ctrl_misc(link_, MISC_OP_READPARAMS), 0);
		qor_sleep_us(30000);
	}
	read_line(line, 2000, [](const bytes &l) { return without_polls(split_frames(l)).size() >= 20; });
	const std::vector<bytes> busy = split_frames(line);
	size_t first = busy.size(), last = 0, polls = 0;
	// first and last are the positions of the first and last commands. Only polls that fall
	// between them are counted below.
	for (size_t i = 0; i < busy.size(); i++)
		if (busy[i] != GETSTATE) {
			first = std::min(first, i);
			last = i;
		}
	for (size_t i = first; i < last; i++)
		polls += busy[i] == GETSTATE;
	EXPECT_LE(polls, 2u);

	const int64_t t0 = qor_mono_us();
	sercmd_destroy(link_);
	link_ = nullptr;
	// Destroy must stop the reader and the poller within a second.
	EXPECT_LT(qor_mono_us() - t0, 1000000);
}

TEST_F(SercmdLink, LineSettingsForEveryRate)
{
	const struct {
		int baud;
		speed_t speed;
	} rates[] = {
		{4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
		{115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}, {1000000, B1000000},
	};
	// A bare name is opened under /dev.
	ASSERT_EQ(path_.rfind("/dev/", 0), 0u);
	const std::string bare = path_.substr(5);
	for (const auto &r : rates) {
		SCOPED_TRACE(r.baud);
		// The link sets exclusive mode, which is checked below. That mode stays on the terminal
		// while the fixture holds the slave open, so it is cleared before each create.
		ASSERT_EQ(ioctl(slave_, TIOCNXCL), 0);
		ASSERT_EQ(sercmd_create(&link_, bare.c_str(), r.baud), 0);
		struct termios t;
		ASSERT_EQ(tcgetattr(slave_, &t), 0);
		EXPECT_EQ(cfgetospeed(&t), r.speed);
		EXPECT_EQ(cfgetispeed(&t), r.speed);
		// The mask expects 8 data bits, one stop bit, no parity, no hardware flow control, the
		// receiver enabled and modem lines ignored. The zero iflag, oflag and lflag mean a raw
		// line with no translation or echo.
		EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS | CREAD | CLOCAL), CS8 | CREAD | CLOCAL);
		EXPECT_EQ(t.c_iflag, 0u);
		EXPECT_EQ(t.c_oflag, 0u);
		EXPECT_EQ(t.c_lflag, 0u);
		int excl = 0;
		ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &excl), 0);
		EXPECT_EQ(excl, 1);
		sercmd_destroy(link_);
		link_ = nullptr;
	}
}

TEST_F(SercmdLink, CreateFailuresLeaveNothingOpen)
{
	// The count is taken once. After each failed create it must be the same, with link_ still
	// null.
	const int fds = open_fds();
	const struct {
		const char *name;
		int baud, want;
		const char *err;
	} cases[] = {
		{path_.c_str(), 500000, EINVAL, "unsupport baudrate=500000\n"},
		{path_.c_str(), 0, EINVAL, "unsupport baudrate=0\n"},
		{"/nonexistent-serial-device", 460800, ENOENT, ""},
		{"/dev/null", 460800, ENOTTY, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		testing::internal::CaptureStderr();
		EXPECT_EQ(sercmd_create(&link_, c.name, c.baud), c.want);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
		EXPECT_EQ(link_, nullptr);
		EXPECT_EQ(open_fds(), fds);
	}
	// Destroying a null link must be accepted.
	sercmd_destroy(nullptr);
}

// When the far end goes away the reader ends by itself; commands then fail
// with the system's code and destroy still joins cleanly.
TEST_F(SercmdLink, LineLossEndsTheReaderOnly)
{
	testing::internal::CaptureStderr();
	open_link();
	// Closing the master hangs up the slave side, so the reader's read fails. The pause gives the
	// reader time to see that and exit before the checks below.
	close(master_);
	master_ = -1;
	qor_sleep_us(300000);
	EXPECT_NE(sercmd_ctrl_misc(link_, MISC_OP_READPARAMS), 0);
	const int64_t t0 = qor_mono_us();
	sercmd_destroy(link_);
	link_ = nullptr;
	EXPECT_LT(qor_mono_us() - t0, 1000000);
	// The reader's exit message includes "read return", which shows that it ended on the failed
	// read.
	EXPECT_NE(testing::internal::GetCapturedStderr().find("read return"), std::string::npos);
}

} // namespace
