// Control requests: set-zero reduction, reply contents per opcode and the reply's byte layout.
#include "ctlsvr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

constexpr int32_t SPR = 51200;

// The reduction as a loop, for arguments small enough to end quickly.
double loop_reduce(double degs, int32_t spr)
{
	// Degrees become steps, then whole revolutions are added or removed. Because the test is steps
	// > spr, an exact revolution stays at spr, so -90 gives -12800 + 51200 = 38400, and 360 stays
	// 51200.
	double steps = degs / 360 * spr;
	while (steps < 0)
		steps += spr;
	if (steps > spr)
		while (steps > spr)
			steps -= spr;
	return steps;
}

bool same_double(double a, double b)
{
	// Comparing the bits tells 0.0 from -0.0, which == would treat as equal.
	return std::memcmp(&a, &b, sizeof a) == 0;
}

ctl_state base_state()
{
	ctl_state st{};
	// active lists the encoder, lidar and camera flags in that order. 12800000 millisteps is 12800
	// steps, so with zero_steps 0 the head is at 90 degrees.
	st.coll_ctl = 1;
	st.active = {1, 0, 1};
	st.enc_millisteps = 12800000; // a quarter turn
	st.enc_sec = 1001;
	st.ldr_sec = 1002;
	st.cam_sec = 1003;
	st.pulses_per_revolution = 12800;
	st.steps_per_period = 4;
	st.steps_per_revolution = SPR;
	st.var.zero_steps = 0.0;
	st.var.p_offset_hori = 0.05;
	st.var.p_offset_vert = 0.12;
	for (int i = 0; i < 9; i++)
		st.var.p_rot[i] = i + 0.5;
	return st;
}

sensor_request request(uint32_t op, int32_t coll = 0, double degs = 0)
{
	sensor_request r;
	r.opcode = op;
	r.coll = coll;
	r.zero_degs = degs;
	return r;
}

} // namespace

// Finite results land in [0, spr] and are never -0.0. NaN and infinities give -EDOM, values too
// large give -ERANGE, and on refusal the output is left untouched.
TEST(CtlZeroSteps, Table)
{
	const double inf = std::numeric_limits<double>::infinity();
	struct {
		double degs;
		int rc;
		double steps;
	} cases[] = {
		{90.0, 0, 12800.0},
		{-90.0, 0, 38400.0},
		{450.0, 0, 12800.0},
		{0.0, 0, 0.0},
		{-0.0, 0, 0.0},          // never -0.0
		{360.0, 0, 51200.0},     // a whole revolution stays a full one
		{720.0, 0, 51200.0},
		{-360.0, 0, 0.0},
		{-720.0, 0, 0.0},
		{0.0001, 0, 0.0001 / 360 * SPR},
		{std::nan(""), -EDOM, 0},
		{inf, -EDOM, 0},
		{-inf, -EDOM, 0},
		{1e300, -ERANGE, 0},
		{-1e300, -ERANGE, 0},
		{std::numeric_limits<double>::max(), -ERANGE, 0},
		{1e17, -ERANGE, 0}, // past 2^53 steps
	};
	for (const auto &c : cases) {
		double steps = -123.0;
		int rc = ctlsvr_zero_steps(c.degs, SPR, &steps);
		EXPECT_EQ(rc, c.rc) << c.degs;
		if (c.rc == 0)
			EXPECT_TRUE(same_double(steps, c.steps)) << c.degs << " gave " << steps;
		else
			EXPECT_EQ(steps, -123.0) << "untouched on refusal";
	}
	double steps;
	// A revolution of zero steps is refused with -EINVAL.
	EXPECT_EQ(ctlsvr_zero_steps(90, 0, &steps), -EINVAL);
}

TEST(CtlZeroSteps, SameAsTheLoopForEveryFiniteArgument)
{
	// A fixed seed makes every run test the same arguments.
	std::mt19937_64 rng(7);
	std::uniform_real_distribution<double> deg(-5000.0, 5000.0);
	std::uniform_int_distribution<int> whole(-12, 12);
	// The spr values include 1 and INT32_MAX, the extremes of the revolution size.
	for (int32_t spr : {51200, 1, 3, 65536, 2000000, INT32_MAX}) {
		for (int i = 0; i < 2000; i++) {
			// Random angles, whole multiples of a revolution and their neighbours,
			// and tiny values whose last addition rounds.
			double d;
			switch (i % 4) {
			case 0:
				d = deg(rng);
				break;
			case 1:
				d = 360.0 * whole(rng);
				break;
			case 2:
				d = std::nextafter(360.0 * whole(rng), (i & 8) ? 1e9 : -1e9);
				break;
			default:
				// -2^-k for k up to 999: adding spr to such a tiny value rounds, so the result
				// must match the loop even where it lands exactly on spr.
				d = -std::ldexp(1.0, -(i % 1000));
				break;
			}
			double want = loop_reduce(d, spr);
			if (want == 0)
				want = 0.0; // the loop keeps a -0.0 argument; the service does not
			double got = -1;
			ASSERT_EQ(ctlsvr_zero_steps(d, spr, &got), 0) << d;
			ASSERT_TRUE(same_double(got, want)) << "degs " << d << " spr " << spr << ": " << got
							     << " vs " << want;
			ASSERT_GE(got, 0.0);
			ASSERT_LE(got, static_cast<double>(spr));
		}
	}
}

TEST(CtlZeroDegs, WithinPlusMinus180)
{
	struct {
		double steps, degs;
	} cases[] = {{0, 0}, {12800, 90}, {38400, -90}, {25600, 180}, {51200, 0}, {25601, -179.99296875}};
	for (const auto &c : cases)
		EXPECT_DOUBLE_EQ(ctlsvr_zero_degs(c.steps, SPR), c.degs) << c.steps;
}

TEST(CtlReply, OpcodesStatusAndText)
{
	struct {
		sensor_request req;
		int32_t status;
		const char *text;
		int32_t coll_ctl;
	} cases[] = {
		{request(SENSOR_OP_STATUS), 0, "ok", 1},
		{request(SENSOR_OP_SET_COLL, 5), 0, "ok", 5},
		{request(SENSOR_OP_SET_COLL, 0), 0, "ok", 0},
		{request(SENSOR_OP_SET_ZERO, 0, 90), 0, "ok", 1},
		{request(SENSOR_OP_RESERVED), 501, "Not implemented", 1},
		{request(7), 400, "invalid opcode 7", 1},
		{request(0xFFFFFFFFu), 400, "invalid opcode -1", 1},
		{request(SENSOR_OP_SET_ZERO, 0, std::nan("")), 400, "zero angle is not finite", 1},
		{request(SENSOR_OP_SET_ZERO, 0, 1e300), 400, "zero angle out of range", 1},
	};
	// Unknown opcodes return 400 with the opcode in signed form, so 0xFFFFFFFF is shown as -1.
	// Refused zero angles reuse the same status with their own text.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.req.opcode);
		sensor_reply rep;
		ctl_change chg;
		ctlsvr_build_reply(c.req, base_state(), 42, &rep, &chg);
		EXPECT_EQ(rep.ts_us, 42);
		EXPECT_EQ(rep.opcode, c.req.opcode);
		EXPECT_EQ(rep.status, c.status);
		EXPECT_STREQ(rep.text, c.text);
		EXPECT_LT(std::strlen(rep.text), SENSOR_REPLY_TEXT_SIZE);
		EXPECT_EQ(rep.coll_ctl, c.coll_ctl);
		// SET_COLL is flagged whatever its value, including 0. SET_ZERO is flagged only when the
		// angle was accepted.
		EXPECT_EQ(chg.set_coll, c.req.opcode == SENSOR_OP_SET_COLL);
		EXPECT_EQ(chg.set_zero, c.req.opcode == SENSOR_OP_SET_ZERO && c.status == 0);
		// The state is reported whatever the opcode.
		EXPECT_EQ(rep.enc_active, 1);
		EXPECT_EQ(rep.ldr_active, 0);
		EXPECT_EQ(rep.cam_active, 1);
		EXPECT_EQ(rep.pulses_per_revolution, 12800u);
		EXPECT_EQ(rep.p_rot[8], 8.5);
	}
}

TEST(CtlReply, SetZeroShowsOldZeroAndNewHeadAngle)
{
	ctl_state st = base_state();
	sensor_reply rep;
	ctl_change chg;
	// -90 degrees reduces to 38400 steps. The reply still reports the zero in force before this
	// request.
	ctlsvr_build_reply(request(SENSOR_OP_SET_ZERO, 0, -90), st, 1, &rep, &chg);
	ASSERT_TRUE(chg.set_zero);
	EXPECT_EQ(chg.zero_steps, 38400.0);
	EXPECT_EQ(rep.zero_degs, 0.0) << "zero angle of the record in force before the request";
	// Position 90 degrees with the zero at -90: half a turn, which stays -180.
	EXPECT_DOUBLE_EQ(rep.angle_degs, -180.0);

	// Applying the change the way a caller would makes the next status reply show the new zero.
	st.var.zero_steps = chg.zero_steps;
	ctlsvr_build_reply(request(SENSOR_OP_STATUS), st, 2, &rep, &chg);
	EXPECT_DOUBLE_EQ(rep.zero_degs, -90.0);
	EXPECT_DOUBLE_EQ(rep.angle_degs, -180.0);
}

TEST(CtlReply, HeadAngleBeforeAnyEncoderData)
{
	ctl_state st = base_state();
	st.enc_millisteps = 0;
	sensor_reply rep;
	ctl_change chg;
	ctlsvr_build_reply(request(SENSOR_OP_STATUS), st, 1, &rep, &chg);
	EXPECT_EQ(rep.angle_degs, -1 / 3600.0);
}

TEST(CtlReply, ByteLayoutAtEveryOffset)
{
	ctl_state st = base_state();
	sensor_reply rep;
	ctl_change chg;
	// Every byte of the timestamp is different, so any mistake in byte order or word order shows
	// up. A negative coll checks the sign as it is encoded.
	ctlsvr_build_reply(request(SENSOR_OP_SET_COLL, -3), st, 0x0102030405060708LL, &rep, &chg);
	uint8_t b[SENSOR_REPLY_SIZE];
	// 0xEE marks any byte the encoder leaves unwritten.
	std::memset(b, 0xEE, sizeof b);
	sensor_reply_encode(rep, b);

	// Both readers put the bytes together low byte first, so the checks below assume little-endian
	// fields.
	auto u32 = [&](size_t off) {
		uint32_t v = 0;
		for (int i = 3; i >= 0; i--)
			v = v << 8 | b[off + i];
		return v;
	};
	auto f64 = [&](size_t off) {
		uint64_t v = 0;
		for (int i = 7; i >= 0; i--)
			v = v << 8 | b[off + i];
		double d;
		std::memcpy(&d, &v, sizeof d);
		return d;
	};
	// Each check marks its bytes, and the final loop requires that every offset of the reply was
	// covered.
	std::vector<bool> seen(SENSOR_REPLY_SIZE, false);
	auto mark = [&](size_t off, size_t n) {
		for (size_t i = off; i < off + n; i++)
			seen[i] = true;
	};
	// The 64-bit timestamp is stored low word first: 0x05060708 at offset 0, then 0x01020304 at 4.
	EXPECT_EQ(u32(0), 0x05060708u);
	EXPECT_EQ(u32(4), 0x01020304u);
	mark(0, 8);
	EXPECT_EQ(u32(8), 1u);
	EXPECT_EQ(u32(12), 0u);
	mark(8, 8);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(b + 16)), "ok");
	mark(16, 32);
	EXPECT_EQ(static_cast<int32_t>(u32(48)), -3);
	EXPECT_EQ(u32(52), 1u);
	EXPECT_EQ(u32(56), 12800u);
	EXPECT_EQ(u32(60), 4u);
	EXPECT_EQ(u32(64), 1001u);
	EXPECT_EQ(u32(68), 0u);
	mark(48, 24);
	// The angle is a quarter turn with zero 0, so 90 degrees at offset 72, followed by the zero
	// angle at 80.
	EXPECT_DOUBLE_EQ(f64(72), 90.0);
	EXPECT_EQ(f64(80), 0.0);
	mark(72, 16);
	EXPECT_EQ(u32(88), 0u);
	EXPECT_EQ(u32(92), 1002u);
	EXPECT_EQ(u32(96), 1u);
	EXPECT_EQ(u32(100), 1003u);
	mark(88, 16);
	EXPECT_EQ(f64(104), 0.05);
	EXPECT_EQ(f64(112), 0.12);
	for (int i = 0; i < 9; i++)
		EXPECT_EQ(f64(120 + 8 * i), i + 0.5);
	// Offsets, then nine p_rot doubles: 16 + 72 bytes, from offset 104 to the end of the reply at
	// 192.
	mark(104, 88);
	// Bytes not listed (the text's padding) are zero, not left over.
	for (size_t i = 16 + 3; i < 48; i++)
		EXPECT_EQ(b[i], 0) << i;
	for (size_t i = 0; i < SENSOR_REPLY_SIZE; i++)
		EXPECT_TRUE(seen[i]) << "offset " << i << " not checked";
}
