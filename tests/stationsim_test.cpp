// The station simulator: its pure pieces (scene, lidar beams and frames, board
// frames and behaviour, head motion, encoder model, control commands, camera
// picture) and the running program seen from the station's side.
#include "board.h"
#include "boardproto.h"
#include "sercmd/sercmd_frame.h"
#include "camimg.h"
#include "ctlcmd.h"
#include "encmodel.h"
#include "headkin.h"
#include "lidarfrm.h"
#include "lidarscan.h"
#include "scene.h"
#include "simfault.h"
#include "simopt.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Independent references: what the station computes, written from its
// description rather than from the simulator's code.

struct vec3 {
	double x, y, z;
};

// The station's point from one lidar return.
vec3 station_point(const lidar_mount &m, uint32_t dist_mm, int32_t beam_arcsec, double head_deg)
{
	// The beam's elevation in the scan plane, from arcseconds to degrees: -162000 arcseconds gives
	// -45 degrees.
	double vdeg = beam_arcsec / 3600.0;
	// Lidar distances arrive in whole millimetres and the scene is measured in metres.
	double r = dist_mm * 0.001;
	// The return's coordinates within the scan plane: c along the plane's first axis, s along its
	// second. For a 2 m return at +30 degrees, c is about 1.732 and s is 1.0.
	double c = r * std::cos(vdeg * M_PI / 180.0), s = r * std::sin(vdeg * M_PI / 180.0);
	const double *p = m.p_rot;
	// Takes the row-major 3x3 mount matrix times (c, s, 0). Only the first two columns matter,
	// since the point has no component along the plane's third axis.
	double x1 = p[0] * c + p[1] * s, y1 = p[3] * c + p[4] * s, z1 = p[6] * c + p[7] * s;
	// Turns the mounted point about the vertical axis by the head angle.
	double ch = std::cos(head_deg * M_PI / 180.0), sh = std::sin(head_deg * M_PI / 180.0);
	// The horizontal offset lies along the head's own y axis, so it turns with the head: at head
	// 90 degrees it points along -x. The vertical offset is added to z unturned.
	return vec3{x1 * ch - y1 * sh - m.p_offset_hori * sh, x1 * sh + y1 * ch + m.p_offset_hori * ch,
		    z1 + m.p_offset_vert};
}

// Distance from a point to one surface of the scene, metres.
double surface_distance(const scene &sc, int surface, vec3 p)
{
	const double q[3] = {p.x, p.y, p.z};
	// Room surfaces are infinite planes, so the distance is just the gap along their one axis.
	switch (surface) {
	case SCENE_FLOOR:
		return std::fabs(p.z - sc.room_lo[2]);
	case SCENE_CEILING:
		return std::fabs(p.z - sc.room_hi[2]);
	case SCENE_WALL_XNEG:
		return std::fabs(p.x - sc.room_lo[0]);
	case SCENE_WALL_XPOS:
		return std::fabs(p.x - sc.room_hi[0]);
	case SCENE_WALL_YNEG:
		return std::fabs(p.y - sc.room_lo[1]);
	case SCENE_WALL_YPOS:
		return std::fabs(p.y - sc.room_hi[1]);
	default:
		break;
	}
	// Boxes are searched in order, and the first box tagged with the surface gives the answer.
	for (int i = 0; i < sc.nbox; i++) {
		const scene_box &b = sc.box[i];
		if (b.surface != surface)
			continue;
		// out collects the squared gaps on the axes where the point lies outside the box. in keeps
		// the smallest gap to any face. A point 0.3 m past the low x face, and inside on y and z,
		// gives out 0.09 and so a distance of 0.3.
		double out = 0, in = 1e9;
		for (int a = 0; a < 3; a++) {
			double d = std::max({b.lo[a] - q[a], 0.0, q[a] - b.hi[a]});
			out += d * d;
			in = std::min({in, q[a] - b.lo[a], b.hi[a] - q[a]});
		}
		// Outside a box this is the Euclidean distance to it; on or inside it, the distance to its
		// nearest face.
		return out > 0 ? std::sqrt(out) : in;
	}
	// A surface with no matching box gets a huge distance, so any tolerance check against it
	// fails.
	return 1e9;
}

// Maps a return's attribute word back to a surface through the scene's reflectivities. When two
// surfaces share a value, the lower index is returned; SCENE_NONE is returned when nothing
// matches.
int surface_of_reflectivity(uint16_t attr)
{
	for (int s = 0; s < SCENE_SURFACES; s++)
		if (scene_reflectivity(s) == attr)
			return s;
	return SCENE_NONE;
}

// Each int is cut to its low eight bits, so table entries such as 0xFF or 'A' can be written
// freely.
std::vector<uint8_t> bytes(std::initializer_list<int> v)
{
	std::vector<uint8_t> out;
	for (int b : v)
		out.push_back(static_cast<uint8_t>(b));
	return out;
}

// ---------------------------------------------------------------------------
// Scene

TEST(SimScene, RaysHitTheSurfacesAtTheirDistances)
{
	scene sc;
	scene_default(&sc);
	// Each case is a ray origin, a direction, the surface expected first, and the ray parameter t,
	// where hit point = origin + t * direction.
	struct {
		const char *name;
		double o[3], d[3];
		int surface;
		double t;
	} cases[] = {
		{"east wall", {0, 0, 0}, {1, 0, 0}, SCENE_WALL_XPOS, 6.0},
		{"west wall", {0, 0, 0}, {-1, 0, 0}, SCENE_WALL_XNEG, 4.0},
		{"north wall", {0, 0, 0}, {0, 1, 0}, SCENE_WALL_YPOS, 5.0},
		{"south wall", {0, 0, 0}, {0, -1, 0}, SCENE_WALL_YNEG, 3.0},
		{"ceiling", {0, 0, 0}, {0, 0, 1}, SCENE_CEILING, 1.5},
		{"floor", {0, 0, 0}, {0, 0, -1}, SCENE_FLOOR, 1.5},
		{"crate top", {2.5, -1.5, 0}, {0, 0, -1}, SCENE_CRATE, 0.5},
		{"crate side", {0, -1.5, -1.0}, {1, 0, 0}, SCENE_CRATE, 2.0},
		{"pillar", {0, 2.2, 0}, {-1, 0, 0}, SCENE_PILLAR, 2.2},
		{"cabinet front", {0, 3.6, 0}, {1, 0, 0}, SCENE_CABINET, 4.5},
		{"over the cabinet", {0, 3.6, 1.0}, {1, 0, 0}, SCENE_WALL_XPOS, 6.0},
		// The ray parameter scales with the direction's length.
		{"long direction", {0, 0, 0}, {2, 0, 0}, SCENE_WALL_XPOS, 3.0},
		{"diagonal to a corner", {0, 0, 0}, {6, 5, 1.5}, SCENE_WALL_XPOS, 1.0},
		{"from outside the room", {7, 0, 0}, {-1, 0, 0}, SCENE_NONE, 0.0},
		// An instrument inside a box does not see that box.
		{"from inside the crate", {2.5, -1.5, -1.0}, {0, 0, 1}, SCENE_CEILING, 2.5},
	};
	// With the default room walls at x -4 and 6, y -3 and 5, and z -1.5 and 1.5 as seen from the
	// origin, the diagonal {6, 5, 1.5} reaches the corner at t = 1. The expected answer there is
	// the east wall, so at that tie the x wall is reported.
	for (const auto &c : cases) {
		scene_hit h = scene_cast(&sc, c.o, c.d);
		EXPECT_EQ(h.surface, c.surface) << c.name;
		EXPECT_NEAR(h.t, c.t, 1e-9) << c.name;
	}
}

// ---------------------------------------------------------------------------
// Lidar beams: every return, put through the station's point computation with
// the same calibration, lands on the surface it was measured on.

TEST(SimLidarScan, ReturnsLandOnTheirSurfaceThroughTheStationsComputation)
{
	scene sc;
	scene_default(&sc);
	lidar_mount plain;
	lidarscan_default_mount(&plain);
	// A scan plane tilted off the vertical and turned about the axis, with
	// offsets of both signs: nothing here may depend on a special matrix.
	const double a = 20 * M_PI / 180, b = -35 * M_PI / 180;
	// Row-major Rz(b) times Rx(a): the scan plane is tilted 20 degrees about x, then turned -35
	// degrees about z. Its horizontal offset is negative and its vertical one positive.
	lidar_mount tilted{{std::cos(b), -std::sin(b) * std::cos(a), std::sin(b) * std::sin(a), std::sin(b),
			    std::cos(b) * std::cos(a), -std::cos(b) * std::sin(a), 0, std::sin(a), std::cos(a)},
			   -0.08,
			   0.3};
	// The identity matrix puts the scan plane in the horizontal x-y plane with no offsets.
	lidar_mount flat{{1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0, 0.0};
	struct {
		const char *name;
		const lidar_mount *m;
	} mounts[] = {{"default", &plain}, {"tilted", &tilted}, {"horizontal", &flat}};
	for (const auto &mc : mounts) {
		// Head angles include a negative one and one just short of 180, so the head rotation is
		// exercised in every quadrant.
		for (double head : {0.0, 33.25, 97.5, -121.0, 179.9}) {
			int hits[SCENE_SURFACES] = {};
			for (int segm = 0; segm < LIDARSCAN_SEGMS; segm++) {
				lidar_point pts[LIDARSCAN_POINTS];
				lidarscan_segment(&sc, mc.m, head, segm, pts);
				for (int i = 0; i < LIDARSCAN_POINTS; i++) {
					// A beam's global index is its segment times the points per segment plus its
					// position in the segment; the station derives the beam angle from that index.
					int32_t beam = lidarscan_beam_arcsec(static_cast<uint32_t>(segm * LIDARSCAN_POINTS + i));
					// The room is closed, so every beam must return something. A zero distance
					// would mean no return.
					ASSERT_GT(pts[i].dist_mm, 0) << mc.name << " head " << head << " beam " << beam;
					int surf = surface_of_reflectivity(pts[i].attr);
					ASSERT_NE(surf, SCENE_NONE);
					hits[surf]++;
					vec3 p = station_point(*mc.m, pts[i].dist_mm, beam, head);
					// Distances are whole millimetres: half a millimetre along the beam.
					EXPECT_LT(surface_distance(sc, surf, p), 0.0006)
						<< mc.name << " head " << head << " beam " << beam << " on "
						<< scene_surface_name(surf);
				}
			}
			// Only the default mount is expected to sweep steeply enough to give more than 100
			// floor or ceiling returns per head angle.
			if (mc.m == &plain) {
				EXPECT_GT(hits[SCENE_FLOOR] + hits[SCENE_CEILING], 100) << "head " << head;
			}
		}
	}
}

// The last index, 1077, shows there are 1078 beams in all. It sits at -162000 + 969300 = 807300
// arcseconds, which is 224.25 degrees.
TEST(SimLidarScan, BeamAnglesFollowTheFrameFields)
{
	// -45 degrees at index 0, 0.25 degree (900 arcseconds) per point, 270 degrees in all.
	EXPECT_EQ(lidarscan_beam_arcsec(0), -162000);
	EXPECT_EQ(lidarscan_beam_arcsec(1), -161100);
	EXPECT_EQ(lidarscan_beam_arcsec(LIDARSCAN_SEGMS * LIDARSCAN_POINTS - 1), -162000 + 900 * 1077);
	// The step constant is read as ten-thousandths of a degree: 2500 * 3600 / 10000 is 900
	// arcseconds, the same as the 0.25 degree step.
	EXPECT_EQ(LIDARSCAN_STEP * 3600 / 10000, 900);
}

// ---------------------------------------------------------------------------
// Lidar frames

TEST(SimLidarFrame, PointFrameLayoutAndChecksum)
{
	// The zero point checks that empty returns are still encoded. The last point uses distinct
	// high and low bytes so the byte order shows.
	lidar_point pts[3] = {{1000, 40}, {0, 0}, {0xBEEF, 0x1234}};
	// From the expected bytes below, 0x0102 goes to bytes 9-10, 21 to byte 11, 2000 to 12-13, 2500
	// to 14-15, 1078 to 16-17, 1029 to 18-19 and the point count 3 to 20-21, all big-endian.
	lidarfrm_segment s{0x0102, 21, 2000, 2500, 1078, 1029, 3, 0xA1B2C3D4, pts};
	uint8_t f[128];
	// The frame needs 45 bytes, so a 44-byte buffer gets nothing written and a return of zero.
	ASSERT_EQ(lidarfrm_encode_points(&s, f, 44), 0u) << "too small a buffer";
	size_t len = lidarfrm_encode_points(&s, f, sizeof(f));
	// The station accepts a point frame only when its length exceeds 32 + 4n.
	ASSERT_EQ(len, 33u + 4 * 3);
	// Four sync bytes of 2, then the big-endian total length: 0, 45.
	EXPECT_EQ(std::vector<uint8_t>(f, f + 8), bytes({2, 2, 2, 2, 0, 45, 0x12, 0x32}));
	EXPECT_EQ(std::vector<uint8_t>(f + 9, f + 22),
		  bytes({0x01, 0x02, 21, 0x07, 0xD0, 0x09, 0xC4, 0x04, 0x36, 0x04, 0x05, 0x00, 0x03}));
	// Each point is a big-endian 16-bit distance followed by a 16-bit attribute: 1000 becomes
	// 0x03E8 and 40 becomes 0x0028.
	EXPECT_EQ(std::vector<uint8_t>(f + 22, f + 34),
		  bytes({0x03, 0xE8, 0x00, 40, 0, 0, 0, 0, 0xBE, 0xEF, 0x12, 0x34}));
	// The last byte is the low byte of the plain sum of every byte before it.
	unsigned sum = 0;
	for (size_t i = 0; i + 1 < len; i++)
		sum += f[i];
	EXPECT_EQ(f[len - 1], sum & 0xFF);
}

TEST(SimLidarFrame, StationCommandsAreFoundInAnyChunking)
{
	// The last byte is the byte sum of the nine before it: 2+2+2+2+0+10+2+0x31+1 = 70 = 0x46. With
	// 0 in place of 1 the sum is 0x45.
	const std::vector<uint8_t> on = bytes({2, 2, 2, 2, 0, 10, 2, 0x31, 1, 0x46});
	const std::vector<uint8_t> off = bytes({2, 2, 2, 2, 0, 10, 2, 0x31, 0, 0x45});
	std::vector<uint8_t> badsum = on;
	// Flipping one bit of the checksum leaves a frame that is whole in every other respect.
	badsum[9] ^= 1;
	std::vector<uint8_t> other = bytes({2, 2, 2, 2, 0, 10, 2, 0x20, 1, 0});
	// Another command byte gets a correct checksum, so only the command itself differs.
	other[9] = lidarfrm_checksum(other.data(), 9);
	struct {
		const char *name;
		std::vector<uint8_t> in;
		lidarfrm_cmd cmd;
		size_t used;
	} cases[] = {
		{"stream on", on, LIDARFRM_STREAM_ON, 10},
		{"stream off", off, LIDARFRM_STREAM_OFF, 10},
		{"first half", std::vector<uint8_t>(on.begin(), on.begin() + 5), LIDARFRM_NEED_MORE, 0},
		{"nine bytes", std::vector<uint8_t>(on.begin(), on.begin() + 9), LIDARFRM_NEED_MORE, 0},
		{"garbage byte", bytes({0x55, 2, 2, 2, 2}), LIDARFRM_INVALID, 1},
		{"broken sync", bytes({2, 2, 2, 0x31, 2}), LIDARFRM_INVALID, 4},
		{"bad checksum", badsum, LIDARFRM_INVALID, 10},
		{"length 8", bytes({2, 2, 2, 2, 0, 8, 2, 0x31}), LIDARFRM_INVALID, 1},
		{"absurd length", bytes({2, 2, 2, 2, 0x40, 0, 2, 0x31}), LIDARFRM_INVALID, 1},
		{"other command", other, LIDARFRM_OTHER, 10},
	};
	for (const auto &c : cases) {
		// used starts at 99, so a result path that fails to set it is caught.
		size_t used = 99;
		EXPECT_EQ(lidarfrm_parse_cmd(c.in.data(), c.in.size(), &used), c.cmd) << c.name;
		EXPECT_EQ(used, c.used) << c.name;
	}
	// Garbage, then the command: found after the garbage is consumed.
	std::vector<uint8_t> stream = bytes({0x00, 0x02, 0x02, 0x7F});
	stream.insert(stream.end(), on.begin(), on.end());
	size_t off_ = 0, used;
	lidarfrm_cmd last = LIDARFRM_NEED_MORE;
	// The loop feeds the parser from the current offset until it finds the command or runs out.
	// Every invalid result must consume at least one byte, or the loop would never advance.
	while (off_ < stream.size() &&
	       (last = lidarfrm_parse_cmd(stream.data() + off_, stream.size() - off_, &used)) != LIDARFRM_NEED_MORE) {
		off_ += used;
		if (last == LIDARFRM_STREAM_ON)
			break;
	}
	EXPECT_EQ(last, LIDARFRM_STREAM_ON);
	EXPECT_EQ(off_, stream.size());
}

// ---------------------------------------------------------------------------
// Board frames

TEST(SimBoardProto, ParsesTheStationsFrames)
{
	// A station frame is 0x7B, then 0xA0 plus the frame length, then op, type, an optional sub
	// byte with two big-endian words, an XOR checksum and 0x7D. For "get state", 0xA6 ^ 'C' ^ 'A'
	// = 0xA4.
	struct {
		const char *name;
		std::vector<uint8_t> in;
		boardproto_result r;
		size_t used;
		boardproto_cmd cmd;
	} cases[] = {
		{"stop", bytes({0x7B, 0xAB, 0x4D, 0x41, 0x50, 0, 0, 0, 0, 0xF7, 0x7D}), BOARDPROTO_FRAME, 11,
		 {'M', 'A', 'P', 0, 0}},
		{"go to 90 at 20", bytes({0x7B, 0xAB, 0x4D, 0x41, 0x53, 0x23, 0x28, 0x00, 0xC8, 0x37, 0x7D}),
		 BOARDPROTO_FRAME, 11, {'M', 'A', 'S', 9000, 200}},
		{"go to -10 at 20", bytes({0x7B, 0xAB, 0x4D, 0x41, 0x53, 0xFC, 0x18, 0x00, 0xC8, 0xD8, 0x7D}),
		 BOARDPROTO_FRAME, 11, {'M', 'A', 'S', 0xFC18, 200}},
		{"rotate clockwise", bytes({0x7B, 0xAB, 0x4D, 0x43, 0x53, 0xFF, 0xFF, 0x00, 0xC8, 0x3E, 0x7D}),
		 BOARDPROTO_FRAME, 11, {'M', 'C', 'S', 0xFFFF, 200}},
		{"get state", bytes({0x7B, 0xA6, 0x43, 0x41, 0xA4, 0x7D}), BOARDPROTO_FRAME, 6, {'C', 'A', 0, 0, 0}},
		{"init ok", bytes({0x7B, 0xA6, 0x43, 0x49, 0xAC, 0x7D}), BOARDPROTO_FRAME, 6, {'C', 'I', 0, 0, 0}},
		{"unknown shape", bytes({0x7B, 0xA6, 0x58, 0x41, 0xBF, 0x7D}), BOARDPROTO_FRAME, 6, {0, 'A', 0, 0, 0}},
		{"noise byte", bytes({0x00, 0x7B, 0xA6}), BOARDPROTO_SKIP, 1, {}},
		{"start without length bits", bytes({0x7B, 0x06, 0x43}), BOARDPROTO_SKIP, 1, {}},
		{"too short a length", bytes({0x7B, 0xA3, 0x43, 0x41, 0xA4, 0x7D}), BOARDPROTO_SKIP, 1, {}},
		{"bad checksum", bytes({0x7B, 0xA6, 0x43, 0x41, 0xA5, 0x7D}), BOARDPROTO_SKIP, 1, {}},
		{"bad end byte", bytes({0x7B, 0xA6, 0x43, 0x41, 0xA4, 0x7E}), BOARDPROTO_SKIP, 1, {}},
		{"cut frame", bytes({0x7B, 0xAB, 0x4D, 0x41, 0x53}), BOARDPROTO_NEED_MORE, 0, {}},
		{"start byte only", bytes({0x7B}), BOARDPROTO_NEED_MORE, 0, {}},
	};
	for (const auto &c : cases) {
		// The words are big-endian and unsigned here: 0x2328 is 9000 (90.00 degrees, in
		// hundredths), 0x00C8 is 200 (20.0, in tenths), and 0xFC18 is -1000 in two's complement.
		size_t used = 99;
		boardproto_cmd cmd{};
		EXPECT_EQ(boardproto_parse(c.in.data(), c.in.size(), &used, &cmd), c.r) << c.name;
		EXPECT_EQ(used, c.used) << c.name;
		// Only whole frames fill in the command. In the "unknown shape" case the frame still
		// parses, but with an op of 'X' the op comes back as zero.
		if (c.r != BOARDPROTO_FRAME)
			continue;
		EXPECT_EQ(cmd.op, c.cmd.op) << c.name;
		EXPECT_EQ(cmd.type, c.cmd.type) << c.name;
		EXPECT_EQ(cmd.sub, c.cmd.sub) << c.name;
		EXPECT_EQ(cmd.w1, c.cmd.w1) << c.name;
		EXPECT_EQ(cmd.w2, c.cmd.w2) << c.name;
	}
}

// Checks the frame envelope the station's reader insists on.
void expect_envelope(const uint8_t *f, size_t len, uint8_t type)
{
	// Every reply starts with 0x7B, has 0xA0 plus its length in the second byte and 'A' in the
	// third, and carries its frame type in the fourth.
	EXPECT_EQ(f[0], 0x7B);
	EXPECT_EQ(f[1], 0xA0 + len);
	EXPECT_EQ(f[2], 'A');
	EXPECT_EQ(f[3], type);
	uint8_t x = 0;
	// The checksum is the XOR of the bytes from the length byte up to the one before the checksum;
	// the start byte is not included.
	for (size_t i = 1; i + 2 < len; i++)
		x ^= f[i];
	EXPECT_EQ(f[len - 2], x);
	EXPECT_EQ(f[len - 1], 0x7D);
}

TEST(SimBoardProto, ReportsHaveTheStationsLayout)
{
	uint8_t f[32];
	// An acknowledgement is seven bytes, with the code in byte 4.
	ASSERT_EQ(boardproto_ack(3, f), 7u);
	expect_envelope(f, 7, 'C');
	EXPECT_EQ(f[4], 3);

	// From the bytes checked below: 2, -1 as one byte 0xFF, -10.5 degrees as hundredths -1050
	// (0xFBE6), 31.5 as tenths 315 (0x013B), then the three model bytes and 0x21.
	boardproto_state s{2, -1, -10.5, 31.5, {3, 'T', 'X'}, 0x21};
	ASSERT_EQ(boardproto_state_frame(&s, f), 16u);
	expect_envelope(f, 16, 'S');
	EXPECT_EQ(std::vector<uint8_t>(f + 4, f + 14), bytes({2, 0xFF, 0xFB, 0xE6, 0x01, 0x3B, 3, 'T', 'X', 0x21}));
	// Angles past the 16-bit range saturate instead of wrapping to the other side.
	s.angle = 400.0;
	boardproto_state_frame(&s, f);
	// 400 degrees in hundredths is 40000, which does not fit in int16, so it is clamped to 0x7FFF.
	EXPECT_EQ(std::vector<uint8_t>(f + 6, f + 8), bytes({0x7F, 0xFF}));

	// Encoded as 30, 10000 (0x2710), ±270.0 as tenths ±2700 (0x0A8C, 0xF574), -2 as a 32-bit
	// 0xFFFFFFFE, 1024 (0x0400), then 5.0 and 40.0 as tenths 50 and 400.
	boardproto_param p{30, 10000, 270.0, -270.0, -2, 1024, 5.0, 40.0};
	ASSERT_EQ(boardproto_param_frame(&p, f), 23u);
	expect_envelope(f, 23, 'P');
	EXPECT_EQ(std::vector<uint8_t>(f + 4, f + 21),
		  bytes({30, 0x27, 0x10, 0x0A, 0x8C, 0xF5, 0x74, 0xFF, 0xFF, 0xFF, 0xFE, 0x04, 0x00, 0x00, 0x32, 0x01,
			 0x90}));
}

// ---------------------------------------------------------------------------
// Board behaviour

struct board_fixture {
	// The board's state machine and the head motion it drives, used together the way the simulator
	// pairs them.
	board b;
	headkin hk;
	board_fixture()
	{
		board_init(&b);
		headkin_init(&hk, 0, 0.0);
	}
	// The board's answer to one command at `t`: {frame type, code or state}.
	std::pair<uint8_t, uint8_t> send(boardproto_cmd c, int64_t t)
	{
		// The caller gives the time in microseconds. The reply's type byte and first payload byte
		// hold the state code for 'S' frames and the acknowledgement code for 'C' frames.
		uint8_t out[32];
		size_t n = board_handle(&b, &hk, &c, t, out, sizeof(out));
		// Seven bytes is the shortest reply, an acknowledgement.
		EXPECT_GE(n, 7u);
		return {out[3], out[4]};
	}
	// "Get state" is op 'C', type 'A', and its state frame carries the code in byte 4.
	uint8_t code(int64_t t) { return send({'C', 'A', 0, 0, 0}, t).second; }
};

boardproto_cmd misc(char type)
{
	return boardproto_cmd{'C', static_cast<uint8_t>(type), 0, 0, 0};
}

boardproto_cmd go(double deg, double speed)
{
	// Degrees in hundredths pass through int16 so negative targets become two's complement:
	// go(-10, 0) sends 0xFC18. Speed is sent in tenths.
	return boardproto_cmd{'M', 'A', 'S', static_cast<uint16_t>(static_cast<int16_t>(deg * 100)),
			      static_cast<uint16_t>(speed * 10)};
}

// The same bytes as the "stop" frame that the parser test decodes.
const boardproto_cmd STOP{'M', 'A', 'P', 0, 0};

TEST(SimBoard, PowerOnInitAndMoves)
{
	board_fixture f;
	using ans = std::pair<uint8_t, uint8_t>;
	// A new board waits for the station's 'I' before it will move.
	EXPECT_EQ(f.code(0), BOARD_WAIT_INIT);
	EXPECT_EQ(f.send(go(90, 20), 1000), ans('C', BOARD_ACK_REFUSED)) << "no motion before INITOK";
	EXPECT_FALSE(headkin_moving(&f.hk, 2000));
	// 'R' is answered with the 23-byte parameter frame, whatever the board's state.
	EXPECT_EQ(f.send(misc('R'), 2000).first, 'P');
	EXPECT_EQ(f.send(misc('I'), 3000), ans('C', BOARD_ACK_OK));
	EXPECT_EQ(f.code(4000), BOARD_IDLE);

	// 90 degrees at 20 degrees per second: 4.5 s of motion at constant speed.
	EXPECT_EQ(f.send(go(90, 20), 1000000), ans('C', BOARD_ACK_OK));
	// Times are in microseconds. 90 degrees at 20 degrees per second is 4.5 s, so the move that
	// starts at 1 s ends at 5.5 s and passes 45 degrees at 3.25 s.
	EXPECT_EQ(f.code(1000001), BOARD_MOVING);
	EXPECT_NEAR(headkin_board_angle(&f.hk, 3250000), 45.0, 1e-9);
	EXPECT_EQ(f.code(5499999), BOARD_MOVING);
	EXPECT_EQ(f.code(5500000), BOARD_IDLE);
	EXPECT_DOUBLE_EQ(headkin_board_angle(&f.hk, 9000000), 90.0);

	// Stop halfway back.
	f.send(go(0, 10), 10000000);
	// The move back to 0 at 10 degrees per second started at 10 s. Stopping 4.5 s later leaves the
	// head 45 degrees lower, at 45.
	EXPECT_EQ(f.send(STOP, 14500000), ans('C', BOARD_ACK_OK));
	EXPECT_EQ(f.code(14500001), BOARD_IDLE);
	EXPECT_NEAR(headkin_board_angle(&f.hk, 20000000), 45.0, 1e-9);

	// Targets past the 270-degree limit seen in the parameter frame are refused, as are zero
	// speeds, unknown misc types and unknown motion types.
	EXPECT_EQ(f.send(go(270.5, 10), 21000000), ans('C', BOARD_ACK_LIMIT));
	EXPECT_EQ(f.send(go(-10, 0), 21000000), ans('C', BOARD_ACK_BAD_SPEED));
	EXPECT_EQ(f.send(misc('Q'), 21000000), ans('C', BOARD_ACK_UNKNOWN));
	EXPECT_EQ(f.send(boardproto_cmd{'M', 'B', 'S', 0, 10}, 21000000), ans('C', BOARD_ACK_UNKNOWN));
	EXPECT_EQ(f.code(21000001), BOARD_IDLE) << "refused commands leave the head alone";
}

TEST(SimBoard, RotationSelfCheckAndErrors)
{
	board_fixture f;
	f.send(misc('I'), 0);
	// Counter-clockwise at 100 degrees per second for 5 s: 500 degrees, which
	// the board reports within one turn.
	f.send(boardproto_cmd{'M', 'C', 'S', 0x0001, 1000}, 1000000);
	// Type 'C' with w1 0x0001 turns continuously; 1000 in tenths is 100 degrees per second. Two
	// seconds in, the head has turned 200 degrees, reported as -160 within ±180.
	EXPECT_EQ(f.code(3000000), BOARD_MOVING);
	EXPECT_NEAR(headkin_board_angle(&f.hk, 3000000), -160.0, 1e-9);
	f.send(STOP, 6000000);
	// At the stop, 5 s have passed and the head has turned 500 degrees, reported as 140.
	EXPECT_NEAR(headkin_board_angle(&f.hk, 6000001), 140.0, 1e-9);
	// The next absolute move starts from there, not from 500 degrees.
	f.send(go(100, 40), 7000000);
	// From 140 to 100 is 40 degrees at 40 degrees per second, so the move ends at exactly 8 s. The
	// physical angle has gone from 500 down to 460.
	EXPECT_EQ(f.code(7999999), BOARD_MOVING);
	EXPECT_EQ(f.code(8000000), BOARD_IDLE);
	EXPECT_NEAR(headkin_angle(&f.hk, 8000000), 460.0, 1e-9) << "the physical angle keeps its turns";

	// Self-check stops the head and asks for INITOK again.
	f.send(boardproto_cmd{'M', 'C', 'S', 0xFFFF, 100}, 9000000);
	// Self-check ('C') is acknowledged, stops a turning head and puts the board back to waiting
	// for 'I'.
	EXPECT_EQ(f.send(misc('C'), 9500000).second, BOARD_ACK_OK);
	EXPECT_EQ(f.code(9500001), BOARD_WAIT_INIT);
	EXPECT_FALSE(headkin_moving(&f.hk, 9600000));
	f.send(misc('I'), 9700000);
	EXPECT_EQ(f.code(9700001), BOARD_IDLE);

	// An injected error stops a moving head and wins over every other state.
	f.send(go(-100, 10), 10000000);
	// While the error is set, 'I' and moves are refused but a stop is still acknowledged. Clearing
	// the error leaves the board waiting for 'I' again.
	board_set_error(&f.b, &f.hk, true, 11000000);
	EXPECT_EQ(f.code(11000001), BOARD_ERROR);
	EXPECT_FALSE(headkin_moving(&f.hk, 11000001));
	EXPECT_EQ(f.send(misc('I'), 11000002).second, BOARD_ACK_REFUSED);
	EXPECT_EQ(f.send(go(0, 10), 11000003).second, BOARD_ACK_REFUSED);
	EXPECT_EQ(f.send(STOP, 11000004).second, BOARD_ACK_OK);
	board_set_error(&f.b, &f.hk, false, 12000000);
	EXPECT_EQ(f.code(12000001), BOARD_WAIT_INIT);

	// A one-letter model is padded to two letters with 'S'. Two-letter models with a digit, and
	// models of three letters, are refused.
	EXPECT_EQ(board_set_model(&f.b, "T"), 0);
	boardproto_state s = board_report(&f.b, &f.hk, 12000002);
	EXPECT_EQ(s.sw[1], 'T');
	EXPECT_EQ(s.sw[2], 'S');
	EXPECT_EQ(board_set_model(&f.b, "T1"), -1);
	EXPECT_EQ(board_set_model(&f.b, "ABC"), -1);
}

// ---------------------------------------------------------------------------
// Head kinematics

TEST(SimHeadKin, CrossingTimesLookBackThroughEarlierMotions)
{
	headkin hk;
	// Head time is in microseconds: 10 degrees at 1 ms.
	headkin_init(&hk, 1000, 10.0);
	// This move to 20 degrees at 10 degrees per second would last 1 s; the stop cuts it at 0.5 s,
	// at 15 degrees.
	headkin_goto(&hk, 2000, 20.0, 10.0); // 1 s
	headkin_stop(&hk, 502000);           // halfway: at 15 degrees
	// The move down from 15 to 5 at 20 degrees per second lasts 0.5 s and ends at 1200000, the
	// history's end time.
	headkin_goto(&hk, 700000, 5.0, 20.0); // back down, 0.5 s
	int64_t t;
	// Crossing times come back in nanoseconds. On the way down, 12.5 degrees is reached 2.5/20 s
	// after 700000 µs, at 825000 µs.
	ASSERT_TRUE(headkin_crossing(&hk, 12.5, 0, 2000000, &t));
	EXPECT_EQ(t, 825000000) << "the latest passage is on the way back";
	// With the window ending at 800 ms, only the way up counts: 2.5/10 s after 2000 µs is 252000
	// µs.
	ASSERT_TRUE(headkin_crossing(&hk, 12.5, 0, 800000, &t));
	EXPECT_EQ(t, 252000000) << "before that, only the way up";
	EXPECT_FALSE(headkin_crossing(&hk, 17.0, 0, 2000000, &t)) << "never reached";
	// The window starts one microsecond after the upward crossing and ends before the downward
	// one, so nothing is found.
	EXPECT_FALSE(headkin_crossing(&hk, 12.5, 252001, 800000, &t)) << "outside the window";
	EXPECT_EQ(headkin_end_time(&hk), 1200000);
	EXPECT_DOUBLE_EQ(headkin_angle(&hk, 5000000), 5.0);
	// Before the history starts, and after it ends, the angle holds at the first and the last
	// value.
	EXPECT_DOUBLE_EQ(headkin_angle(&hk, 0), 10.0) << "before the history: its first angle";
}

// ---------------------------------------------------------------------------
// Encoder

// The station's continuous position of an event, in millisteps.
int64_t position(const encmodel_event &e)
{
	// The revolution counter is reinterpreted as signed, so 0xFFFFFFFF counts as -1 revolution.
	// Steps and revolutions become one continuous count in thousandths of a step.
	return static_cast<int64_t>(static_cast<int32_t>(e.revolution)) * ENCMODEL_SPR * 1000 + e.step * 1000;
}

TEST(SimEncModel, StepsAndTheirInstantsFollowTheHead)
{
	headkin hk;
	headkin_init(&hk, 0, -50.0);
	encmodel em;
	const double offset = 37.25;
	const int64_t real_off = 1700000000LL * 1000000000LL;
	// The encoder reads the head angle plus the offset: -50 + 37.25 = -12.75 degrees, which is
	// below its zero.
	encmodel_init(&em, offset, ENCMODEL_SPR, &hk, 0);
	// Through the encoder's zero (below it the revolution counter wraps), a
	// stop, and back.
	headkin_goto(&hk, 2000, 10.0, 90.0);
	// This second move starts before the first one, to 10 degrees at 90 degrees per second (about
	// 0.67 s), could finish. The head passes the encoder's zero on the way up and comes back down
	// to -30.
	headkin_goto(&hk, 600000, -30.0, 45.0);
	std::vector<encmodel_event> ev;
	// Reports every 2 ms for 2 s. The last argument is the realtime-minus-monotonic offset in
	// nanoseconds.
	for (int64_t t = 2000; t <= 2000000; t += 2000)
		ev.push_back(encmodel_report(&em, &hk, t, real_off));

	EXPECT_EQ(ev.front().revolution, 0xFFFFFFFFu) << "-12.75 degrees on the encoder";
	// Below zero the step counts back from the top of revolution -1: SPR plus the floor of a
	// negative fraction of a turn.
	EXPECT_EQ(ev.front().step, static_cast<uint32_t>(ENCMODEL_SPR + std::floor(-12.75 / 360 * ENCMODEL_SPR)));
	int new_steps = 0;
	for (size_t i = 1; i < ev.size(); i++) {
		const encmodel_event &a = ev[i - 1], &b = ev[i];
		EXPECT_EQ(b.step_real_ns, static_cast<int64_t>(b.step_mono_ns) + real_off);
		EXPECT_EQ(b.event_millisteps, b.step * 1000);
		EXPECT_EQ(b.log_flag, 0);
		// A report with no new step must carry the instant of the step it last saw, not its own
		// report time.
		if (position(b) == position(a)) {
			EXPECT_EQ(b.step_mono_ns, a.step_mono_ns) << "a repeated report keeps its step's instant";
			continue;
		}
		new_steps++;
		// Step instants have microsecond resolution, so each new step must fall in a later
		// microsecond.
		EXPECT_GT(b.step_mono_ns / 1000, a.step_mono_ns / 1000);
		EXPECT_LE(b.step_mono_ns, b.report_ns);
		// At the step's instant the head stood on the edge of the new step.
		bool up = position(b) > position(a);
		// Moving up, the head reached the new step at that step's lower edge; moving down, it left
		// the step above, whose lower edge is step + 1. The edge's encoder degrees minus the
		// offset gives the head angle.
		double edge = (position(b) / 1000 + (up ? 0 : 1)) * 360.0 / ENCMODEL_SPR - offset;
		double at = headkin_angle(&hk, static_cast<int64_t>(b.step_mono_ns / 1000));
		// One microsecond at the fastest speed here, 90 degrees per second, is 90e-6 degrees. That
		// is the error allowed for the instant's rounding.
		EXPECT_NEAR(at, edge, 90.0 * 1e-6 + 1e-9) << "report " << i;
		EXPECT_EQ(b.dir, up ? 1 : -1);
	}
	EXPECT_GT(new_steps, 500);
	// At rest at -30 degrees, the encoder shows floor((-30 + 37.25) / 360 * SPR) whole steps.
	EXPECT_EQ(position(ev.back()), static_cast<int64_t>(std::floor((-30.0 + offset) / 360 * ENCMODEL_SPR)) * 1000);
}

TEST(SimEncModel, LoggedEventsAreNewStepsAndRecordsHaveTheDriversLayout)
{
	headkin hk;
	headkin_init(&hk, 0, 0.0);
	encmodel em;
	encmodel_init(&em, 37.25, ENCMODEL_SPR, &hk, 0);
	encmodel_event a = encmodel_report(&em, &hk, 10000, 0);
	// A mark at 12 ms with offset 5: direction 1 with millisteps -1 logs the current step;
	// direction -1 with 4242 logs that value as given.
	encmodel_event use = encmodel_mark(&em, &hk, 12000, 5, 1, -1);
	encmodel_event ign = encmodel_mark(&em, &hk, 12000, 5, -1, 4242);
	encmodel_event b = encmodel_report(&em, &hk, 14000, 5);
	// Still head: the logged events are new steps anyway, a microsecond apart,
	// or the station would take them for repeated reports and not log them.
	EXPECT_EQ(use.step_mono_ns, 12000000u);
	// Both marks ask for the same microsecond, so the second one is pushed one microsecond later.
	EXPECT_EQ(ign.step_mono_ns, 12001000u);
	// The head is still, so the next plain report keeps the last event's instant.
	EXPECT_EQ(b.step_mono_ns, ign.step_mono_ns);
	EXPECT_EQ(use.log_flag, 1);
	EXPECT_EQ(use.dir, 1);
	EXPECT_EQ(use.event_millisteps, a.step * 1000);
	EXPECT_EQ(ign.dir, -1);
	EXPECT_EQ(ign.event_millisteps, 4242u);
	EXPECT_EQ(b.log_flag, 0);
	// Every report and every mark takes the next sequence number: two marks and one report give
	// three.
	EXPECT_EQ(b.seq, a.seq + 3);

	uint8_t r[ENCMODEL_EVENT_LEN];
	// The encoding below shows the layout: a 32-bit little-endian sequence at 0, direction at 4,
	// log flag at 5, 64-bit words at 8, 24 and 32, revolution at 16, step at 20, and event
	// millisteps at 52.
	encmodel_event e{0x01020304, -1, 1, 0x1112131415161718ull, 7, 51199, 0x2122232425262728ull, -2, 51199000};
	encmodel_encode_event(&e, r);
	EXPECT_EQ(std::vector<uint8_t>(r, r + 8), bytes({4, 3, 2, 1, 0xFF, 1, 0, 0}));
	EXPECT_EQ(std::vector<uint8_t>(r + 8, r + 16), bytes({0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}));
	EXPECT_EQ(std::vector<uint8_t>(r + 16, r + 24), bytes({7, 0, 0, 0, 0xFF, 0xC7, 0, 0}));
	EXPECT_EQ(std::vector<uint8_t>(r + 24, r + 32), bytes({0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21}));
	// -2 as a 64-bit little-endian two's-complement word.
	EXPECT_EQ(std::vector<uint8_t>(r + 32, r + 40), bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
	// 51199000 is 0x030D3C18, stored little-endian.
	EXPECT_EQ(std::vector<uint8_t>(r + 52, r + 56), bytes({0x18, 0x3C, 0x0D, 0x03}));

	uint8_t c[ENCMODEL_CONFIG_LEN];
	encmodel_config cfg{51200, 12800, 4, 2, 1, 5297778, 12345};
	encmodel_encode_config(&cfg, c);
	// All fields are little-endian: 51200 as 0x0000C800, 12800 as 0x3200, then 4, 2 and 1 as
	// 16-bit values, 5297778 as 0x0050D672 and 12345 as 0x3039.
	EXPECT_EQ(std::vector<uint8_t>(c, c + 20), bytes({0x00, 0xC8, 0, 0, 0x00, 0x32, 4, 0, 2, 0, 1, 0, 0x72, 0xD6,
							  0x50, 0x00, 0x39, 0x30, 0, 0}));
	// The offset in steps is 37.25 / 360 * 51200 = 5297.78; the config above carries the same
	// value in thousandths.
	EXPECT_NEAR(encmodel_zero_steps(&em), 5297.7778, 1e-4);
}

// ---------------------------------------------------------------------------
// Control commands and options

TEST(SimCtlCmd, ParsesCommandsAndRefusesTheRest)
{
	// On success, detail is what the parsed command should hold; on failure, the exact error text.
	struct {
		const char *line;
		int rc;
		ctlcmd_kind kind;
		const char *detail; // fault name, model, millisteps or the error text
	} cases[] = {
		{"ping", 0, CTLCMD_PING, ""},
		{"  angle  ", 0, CTLCMD_ANGLE, ""},
		{"fault lidar-cut on", 0, CTLCMD_FAULT, "lidar-cut"},
		{"fault camera-gone off", 0, CTLCMD_FAULT, "camera-gone"},
		{"use", 0, CTLCMD_USE, "-1"},
		{"ignore 5297000", 0, CTLCMD_IGNORE, "5297000"},
		{"model TA", 0, CTLCMD_MODEL, "TA"},
		{"", -1, CTLCMD_PING, "empty command"},
		{"angle now", -1, CTLCMD_PING, "'angle' takes no argument"},
		{"fault lidar-cut", -1, CTLCMD_PING, "usage: fault NAME on|off"},
		{"fault lidar-nap on", -1, CTLCMD_PING, "unknown fault 'lidar-nap'"},
		{"fault lidar-cut maybe", -1, CTLCMD_PING, "expected on or off, got 'maybe'"},
		{"use -5", -1, CTLCMD_PING, "bad millisteps '-5'"},
		{"use 4294967296", -1, CTLCMD_PING, "bad millisteps '4294967296'"},
		{"model T1", -1, CTLCMD_PING, "model letters must be letters, got 'T1'"},
		{"model", -1, CTLCMD_PING, "usage: model LETTERS (one or two)"},
		{"dance", -1, CTLCMD_PING, "unknown command 'dance'"},
		{"a b c d e", -1, CTLCMD_PING, "too many words"},
	};
	// err starts empty and must be filled on every refusal.
	for (const auto &c : cases) {
		ctlcmd cmd;
		char err[128] = "";
		ASSERT_EQ(ctlcmd_parse(c.line, &cmd, err, sizeof(err)), c.rc) << c.line;
		if (c.rc < 0) {
			EXPECT_STREQ(err, c.detail) << c.line;
			continue;
		}
		EXPECT_EQ(cmd.kind, c.kind) << c.line;
		if (c.kind == CTLCMD_FAULT) {
			EXPECT_EQ(cmd.fault, simfault_by_name(c.detail)) << c.line;
		} else if (c.kind == CTLCMD_MODEL) {
			EXPECT_STREQ(cmd.model, c.detail);
		} else if (c.kind == CTLCMD_USE || c.kind == CTLCMD_IGNORE) {
			// "use" with no number yields -1 millisteps, the same value that marks take to mean
			// the current step.
			EXPECT_EQ(cmd.millisteps, std::atoll(c.detail)) << c.line;
		}
	}
}

TEST(SimOpt, ParsesFlagsAndRefusesBadValues)
{
	// Builds an argv with a program name in front and resets the options before each parse, so a
	// field not set by the arguments shows its default.
	auto parse = [](std::vector<std::string> args, simopt *o, std::string *err) {
		std::vector<char *> argv{const_cast<char *>("stationsim")};
		for (auto &a : args)
			argv.push_back(a.data());
		*o = simopt{};
		return simopt_parse(static_cast<int>(argv.size()), argv.data(), o, err);
	};
	simopt o;
	std::string err;
	// Both the two-word form and the "--opt=value" form are accepted, and --fault may be given
	// more than once, adding flags.
	ASSERT_EQ(parse({"--lidar-port", "0", "--camera-size", "640x480", "--p-rot", "0,1,0,-1,0,0,0,0,1",
			 "--fault", "board-error", "--fault", "lidar-cut", "--model", "T", "--scan-range=-90,90"},
			&o, &err),
		  0)
		<< err;
	EXPECT_EQ(o.lidar_port, 0);
	EXPECT_EQ(o.cam_w, 640);
	EXPECT_EQ(o.cam_h, 480);
	EXPECT_EQ(o.mount.p_rot[1], 1.0);
	EXPECT_EQ(o.mount.p_offset_hori, 0.05) << "defaults kept";
	EXPECT_EQ(o.faults, FAULT_BOARD_ERROR | FAULT_LIDAR_CUT);
	// A one-letter model is padded with 'S', as the board does.
	EXPECT_STREQ(o.model, "TS");
	EXPECT_EQ(o.scan_start, -90.0);
	EXPECT_EQ(o.scan_stop, 90.0);
	EXPECT_EQ(o.cam_mount.hfov_deg, 70.0) << "the default camera";
	// Six comma-separated values; the checks show yaw, pitch, z and horizontal field of view in
	// the first, second, fifth and sixth places.
	ASSERT_EQ(parse({"--camera-mount", "-90,12.5,0.01,0.02,-0.03,55"}, &o, &err), 0) << err;
	EXPECT_EQ(o.cam_mount.yaw_deg, -90.0);
	EXPECT_EQ(o.cam_mount.pitch_deg, 12.5);
	EXPECT_EQ(o.cam_mount.z_m, -0.03);
	EXPECT_EQ(o.cam_mount.hfov_deg, 55.0);

	// Each refusal names the value and the option. A known option given without its value, such as
	// --dir, counts as incomplete.
	struct {
		std::vector<std::string> args;
		const char *err;
	} bad[] = {
		{{"--lidar-port", "65536"}, "bad value '65536' for --lidar-port"},
		{{"--camera-size", "3841x2160"}, "bad value '3841x2160' for --camera-size"},
		{{"--camera-size", "320"}, "bad value '320' for --camera-size"},
		{{"--p-rot", "1,0,0,0,1,0,0,0"}, "bad value '1,0,0,0,1,0,0,0' for --p-rot"},
		{{"--p-rot", "1,0,0,0,1,0,0,0,1,5"}, "bad value '1,0,0,0,1,0,0,0,1,5' for --p-rot"},
		{{"--encoder-offset", "nan"}, "bad value 'nan' for --encoder-offset"},
		{{"--fault", "everything"}, "bad value 'everything' for --fault"},
		{{"--scan-range", "90,-90"}, "bad value '90,-90' for --scan-range"},
		{{"--model", "7"}, "bad value '7' for --model"},
		{{"--camera-mount", "0,0,0,0,0,180"}, "bad value '0,0,0,0,0,180' for --camera-mount"},
		{{"--camera-mount", "0,0,0,0,70"}, "bad value '0,0,0,0,70' for --camera-mount"},
		{{"--frobnicate"}, "unknown or incomplete option '--frobnicate'"},
		{{"--dir"}, "unknown or incomplete option '--dir'"},
		{{"extra"}, "unexpected argument 'extra'"},
	};
	for (const auto &b : bad) {
		EXPECT_EQ(parse(b.args, &o, &err), -1) << b.err;
		EXPECT_EQ(err, b.err);
	}
}

// ---------------------------------------------------------------------------
// Camera picture

std::vector<uint8_t> decode_jpeg(const std::vector<uint8_t> &jpeg, int *w, int *h)
{
	int n;
	// The last argument forces three channels, so the buffer is w * h * 3 bytes whatever the JPEG
	// holds. A decode failure gives an empty vector.
	uint8_t *p = stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), w, h, &n, 3);
	if (!p)
		return {};
	std::vector<uint8_t> out(p, p + static_cast<size_t>(*w) * *h * 3);
	stbi_image_free(p);
	return out;
}

// Both images must be the same size. uint8_t operands promote to int, so the difference can be
// negative before abs.
double mean_abs_diff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
	double s = 0;
	for (size_t i = 0; i < a.size(); i++)
		s += std::abs(a[i] - b[i]);
	return s / static_cast<double>(a.size());
}

TEST(SimCamImg, JpegOfTheRoomChangesWithTheHeadAngle)
{
	scene sc;
	scene_default(&sc);
	const int w = 96, h = 64;
	// One RGB buffer is reused for every head angle; each JPEG is decoded back before the next
	// render overwrites it.
	std::vector<uint8_t> rgb(w * h * 3), jpeg;
	std::vector<std::vector<uint8_t>> pics;
	for (double head : {0.0, 0.5, 90.0}) {
		// A default-constructed camera mount is used; the options test shows the default has a
		// 70-degree field of view.
		camimg_render(&sc, head, camimg_mount{}, w, h, rgb.data());
		ASSERT_EQ(camimg_jpeg(rgb.data(), w, h, 85, &jpeg), 0);
		int dw = 0, dh = 0;
		pics.push_back(decode_jpeg(jpeg, &dw, &dh));
		ASSERT_EQ(dw, w);
		ASSERT_EQ(dh, h);
	}
	// A mean change of 0.3 per channel is enough to show that half a degree of head motion reaches
	// the picture.
	EXPECT_GT(mean_abs_diff(pics[0], pics[1]), 0.3) << "half a degree shows";
	EXPECT_GT(mean_abs_diff(pics[0], pics[2]), 20.0);
	// A zero width, or one past the maximum, is refused without encoding.
	EXPECT_EQ(camimg_jpeg(rgb.data(), 0, h, 85, &jpeg), -1);
	EXPECT_EQ(camimg_jpeg(rgb.data(), CAMIMG_MAX_W + 1, h, 85, &jpeg), -1);
}

// ---------------------------------------------------------------------------
// The running simulator, seen from the station's side.

int64_t mono_us()
{
	// The monotonic clock in microseconds, the same clock the simulator's camera header and board
	// timing are compared against.
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

int connect_unix(const std::string &path)
{
	int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	// snprintf truncates a path longer than sun_path instead of overrunning it.
	std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
	if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

// Reads exactly n bytes within the time limit.
bool read_full(int fd, void *buf, size_t n, int timeout_ms = 2000)
{
	auto *p = static_cast<uint8_t *>(buf);
	// One deadline for the whole read. Each poll waits only for the time that is left, so partial
	// reads cannot stretch the limit.
	int64_t end = mono_us() + timeout_ms * 1000LL;
	while (n > 0) {
		pollfd pf{fd, POLLIN, 0};
		int left = static_cast<int>((end - mono_us()) / 1000);
		// A timeout, a poll error, a read error or end of stream all give false; bytes already
		// read are lost to the caller.
		if (left <= 0 || ::poll(&pf, 1, left) <= 0)
			return false;
		ssize_t r = ::read(fd, p, n);
		if (r <= 0)
			return false;
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

// Waits for end of stream; true when the peer closed within the time limit.
bool closed_by_peer(int fd, int timeout_ms = 2000)
{
	uint8_t buf[4096];
	int64_t end = mono_us() + timeout_ms * 1000LL;
	for (;;) {
		pollfd pf{fd, POLLIN, 0};
		// Data still arriving is read and thrown away; only a read of zero or an error counts as
		// the close.
		int left = static_cast<int>((end - mono_us()) / 1000);
		if (left <= 0 || ::poll(&pf, 1, left) <= 0)
			return false;
		ssize_t r = ::read(fd, buf, sizeof(buf));
		if (r <= 0)
			return true;
	}
}

// Runs the simulator as a child with its stdout on a pipe, waits for the ready line, and connects
// to its control socket. Destruction stops it with SIGTERM, expects exit status 0 and removes the
// owned directory.
class Sim {
public:
	// Runs in `dir` (default: a new temporary one); removes `owned` (default:
	// that directory) at the end.
	explicit Sim(std::vector<std::string> extra = {}, std::string dir = "", std::string owned = "")
	{
		char tmpl[] = "/tmp/ssimtest.XXXXXX";
		// mkdtemp fills in the template in place, so tmpl must be a writable array.
		dir_ = dir.empty() ? std::string(::mkdtemp(tmpl)) : dir;
		owned_ = owned.empty() ? dir_ : owned;
		int out[2];
		// The pipe is close-on-exec; dup2 in the child gives descriptor 1 a copy without that
		// flag, so only stdout reaches the simulator.
		EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
		std::vector<std::string> args = {QOR_BIN_DIR "/stationsim", "--dir", dir_, "--lidar-port", "0"};
		args.insert(args.end(), extra.begin(), extra.end());
		pid_ = ::fork();
		if (pid_ == 0) {
			::dup2(out[1], 1);
			std::vector<char *> argv;
			for (auto &a : args)
				argv.push_back(a.data());
			// execv needs a null-terminated argv. If exec fails, the child exits with status 127
			// without running the parent's cleanup.
			argv.push_back(nullptr);
			::execv(argv[0], argv.data());
			::_exit(127);
		}
		::close(out[1]);
		// The parent's copy of the write end was closed just above, so fgets sees end of file if
		// the child dies before it is ready.
		out_ = ::fdopen(out[0], "r");
		char line[512];
		while (std::fgets(line, sizeof(line), out_)) {
			stdout_ += line;
			// Reading stops at the ready line. If the stream ends first, ready_ stays false and
			// the tests' ASSERTs catch it.
			if (std::strcmp(line, "stationsim ready\n") == 0) {
				ready_ = true;
				break;
			}
		}
		const char *lp = std::strstr(stdout_.c_str(), "lidar 127.0.0.1:");
		if (lp)
			lidar_port_ = std::atoi(lp + std::strlen("lidar 127.0.0.1:"));
		// The control socket is connected only after the ready line (or the end of the output), so
		// -1 here means it was never there.
		ctl_ = connect_unix(dir_ + "/control.sock");
	}
	~Sim()
	{
		if (pid_ > 0) {
			// Stops the simulator only if a test has not already done so through stop().
			EXPECT_EQ(stop(SIGTERM), 0);
		}
		if (ctl_ >= 0)
			::close(ctl_);
		if (out_)
			std::fclose(out_);
		// The directory path is put inside single quotes for the shell.
		std::string cmd = "rm -rf '" + owned_ + "'";
		EXPECT_EQ(std::system(cmd.c_str()), 0);
	}
	// Signals the simulator and returns its exit status (-1 if it did not exit normally).
	int stop(int sig)
	{
		::kill(pid_, sig);
		int status = 0;
		::waitpid(pid_, &status, 0);
		// pid_ is cleared so the destructor does not signal or wait again.
		pid_ = -1;
		// Death by a signal gives -1, so a crash never reads as a clean exit.
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}
	std::string ctl(const std::string &cmd)
	{
		std::string line = cmd + "\n";
		// One command per line; the reply is one line with the newline stripped. Each character
		// has its own 2 s limit.
		if (::write(ctl_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
			return "write failed";
		std::string reply;
		char ch;
		while (read_full(ctl_, &ch, 1) && ch != '\n')
			reply += ch;
		return reply;
	}
	std::string file(const char *name) const
	{
		std::ifstream f(dir_ + "/" + name);
		std::stringstream ss;
		ss << f.rdbuf();
		return ss.str();
	}
	const std::string &dir() const { return dir_; }
	bool ready() const { return ready_; }
	int lidar_port() const { return lidar_port_; }

private:
	std::string dir_;
	std::string owned_;
	pid_t pid_ = -1;
	FILE *out_ = nullptr;
	std::string stdout_;
	bool ready_ = false;
	int lidar_port_ = 0;
	int ctl_ = -1;
};

// The station's end of the board line, in raw mode.
class BoardLine {
public:
	explicit BoardLine(const std::string &path)
	{
		fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
		termios tio{};
		if (fd_ >= 0 && ::tcgetattr(fd_, &tio) == 0) {
			::cfmakeraw(&tio);
			// Raw mode at a fixed speed, so frame bytes pass through unchanged.
			cfsetspeed(&tio, B460800);
			::tcsetattr(fd_, TCSANOW, &tio);
		}
	}
	~BoardLine() { close(); }
	void close()
	{
		if (fd_ >= 0)
			::close(fd_);
		fd_ = -1;
	}
	bool ok() const { return fd_ >= 0; }
	// Sends one frame and returns the board's answer (empty after 300 ms of silence).
	std::vector<uint8_t> ask(const std::vector<uint8_t> &frame)
	{
		if (::write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
			return {};
		uint8_t head[2];
		// The second byte is 0xA0 plus the frame length, so the low five bits give the length:
		// 0xA7 means seven bytes.
		if (!read_full(fd_, head, 2, 300))
			return {};
		std::vector<uint8_t> f(head, head + 2);
		f.resize(head[1] & 0x1F);
		// A length under six cannot hold a reply, so the read is abandoned rather than trusted.
		if (f.size() < 6 || !read_full(fd_, f.data() + 2, f.size() - 2, 300))
			return {};
		return f;
	}
	std::vector<uint8_t> motion(char type, char sub, uint16_t w1, uint16_t w2)
	{
		// An 11-byte motion frame: the words go big-endian, and the checksum slot is filled after
		// the frame is built.
		std::vector<uint8_t> f = {0x7B, 0xAB, 'M', static_cast<uint8_t>(type), static_cast<uint8_t>(sub),
					  static_cast<uint8_t>(w1 >> 8), static_cast<uint8_t>(w1),
					  static_cast<uint8_t>(w2 >> 8), static_cast<uint8_t>(w2), 0, 0x7D};
		f[9] = sercmd_checksum(f.data(), f.size());
		return ask(f);
	}
	std::vector<uint8_t> misc(char type)
	{
		std::vector<uint8_t> f = {0x7B, 0xA6, 'C', static_cast<uint8_t>(type), 0, 0x7D};
		// The checksum function is given the whole frame, with a zero in the checksum slot.
		f[4] = sercmd_checksum(f.data(), f.size());
		return ask(f);
	}
	int state() // board state code, -1 without an answer
	{
		std::vector<uint8_t> s = misc('A');
		// A state reply is 16 bytes with type 'S' and the state code in byte 4. Anything else,
		// including silence, gives -1.
		return s.size() == 16 && s[3] == 'S' ? s[4] : -1;
	}

private:
	int fd_ = -1;
};

double state_angle(const std::vector<uint8_t> &s)
{
	// Bytes 6-7 of a state frame are a big-endian signed angle in hundredths: 0x2328 is 90.00.
	return static_cast<int16_t>((s[6] << 8) | s[7]) / 100.0;
}

TEST(StationSim, WritesTheRunDirectoryAndEndsOnSignal)
{
	// The camera fps is lowered here only so the feed stays light while the files are read.
	Sim sim({"--camera-fps", "5"});
	ASSERT_TRUE(sim.ready());
	ASSERT_GT(sim.lidar_port(), 0);
	std::string cfg = sim.file("config.json");
	// The config is written with tab-indented JSON fields, so the searches include the tab after
	// each colon.
	EXPECT_NE(cfg.find("\"ip\":\t\"127.0.0.1\""), std::string::npos) << cfg;
	EXPECT_NE(cfg.find("\"port\":\t" + std::to_string(sim.lidar_port())), std::string::npos);
	EXPECT_NE(cfg.find("\"serial\":\t\"" + sim.dir() + "/board.tty\""), std::string::npos);
	EXPECT_NE(cfg.find("\"p_rot\":\t[1, 0, 0, 0, 0, -1, 0, 1, 0]"), std::string::npos);
	EXPECT_NE(cfg.find("\"device\":\t\"/dev/video0\""), std::string::npos);
	char link[64] = "";
	// board.tty is a symbolic link to the simulator's pseudo-terminal.
	ASSERT_GT(::readlink((sim.dir() + "/board.tty").c_str(), link, sizeof(link) - 1), 0);
	EXPECT_EQ(std::string(link).rfind("/dev/pts/", 0), 0u) << link;
	std::string env = sim.file("env.sh");
	// The shim ends the preload list (a sanitizer runtime may stand before it).
	EXPECT_NE(env.find(QOR_LIB_DIR "/libdevsim.so'\n"), std::string::npos) << env;
	EXPECT_NE(env.find("export LD_PRELOAD='"), std::string::npos) << env;
	EXPECT_NE(env.find("export DEVSIM_ENCODER='" + sim.dir() + "/encoder.sock'\n"), std::string::npos);
	EXPECT_NE(env.find("export DEVSIM_CAMERA='" + sim.dir() + "/camera.sock'\n"), std::string::npos);
	EXPECT_NE(env.find("export QOR_CONFIG_FILE='" + sim.dir() + "/config.json'\n"), std::string::npos);

	// A feed client is connected while the signal comes: the stop is still orderly.
	int cam = connect_unix(sim.dir() + "/camera.sock");
	EXPECT_GE(cam, 0);
	// SIGINT while a camera client is connected must still give exit status 0 and close that
	// client's connection.
	EXPECT_EQ(sim.stop(SIGINT), 0);
	EXPECT_TRUE(closed_by_peer(cam, 500));
	::close(cam);
	struct stat sb;
	// After an orderly stop, neither the pty link nor the control socket is left behind.
	EXPECT_NE(::lstat((sim.dir() + "/board.tty").c_str(), &sb), 0) << "no dangling link to a dead pty";
	EXPECT_NE(::lstat((sim.dir() + "/control.sock").c_str(), &sb), 0);
}

TEST(StationSim, LongRunDirectoryNamesThePtyItself)
{
	// A long outer directory makes the run directory's link path too long for the config's
	// 32-character serial field.
	char tmpl[] = "/tmp/ssimtest-with-a-rather-long-name.XXXXXX";
	ASSERT_TRUE(::mkdtemp(tmpl));
	// The run directory is nested inside tmpl, and tmpl is the owned directory, so the destructor
	// removes both.
	Sim sim({}, std::string(tmpl) + "/run", tmpl);
	ASSERT_TRUE(sim.ready());
	// The configuration's serial field holds 32 characters at most: the
	// link's path would be cut, the pty's own name is not.
	std::string cfg = sim.file("config.json");
	EXPECT_NE(cfg.find("\"serial\":\t\"/dev/pts/"), std::string::npos) << cfg;
	// The link itself still reaches the pty even though the config names the pty directly.
	BoardLine line(sim.dir() + "/board.tty");
	EXPECT_EQ(line.state(), BOARD_WAIT_INIT) << "the link works all the same";
}

TEST(StationSim, RefusesBadOptionsWithStatus2)
{
	// stderr is merged into the pipe so the refusal message can be read.
	std::string cmd = QOR_BIN_DIR "/stationsim --camera-size 5000x10 2>&1";
	FILE *p = ::popen(cmd.c_str(), "r");
	ASSERT_TRUE(p);
	char buf[256] = "";
	ASSERT_TRUE(std::fgets(buf, sizeof(buf), p));
	EXPECT_STREQ(buf, "stationsim: bad value '5000x10' for --camera-size\n");
	// Reads to end of file so pclose does not wait on a child blocked writing.
	while (std::fgets(buf, sizeof(buf), p)) {
	}
	int st = ::pclose(p);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2);
}

TEST(StationSim, BoardAnswersOverThePty)
{
	Sim sim;
	ASSERT_TRUE(sim.ready());
	BoardLine line(sim.dir() + "/board.tty");
	ASSERT_TRUE(line.ok());

	EXPECT_EQ(line.state(), BOARD_WAIT_INIT);
	std::vector<uint8_t> p = line.misc('R');
	ASSERT_EQ(p.size(), 23u);
	EXPECT_EQ(p[3], 'P');
	// A move before INITOK is refused and the head stays.
	EXPECT_EQ(line.motion('A', 'S', 9000, 9000), bytes({0x7B, 0xA7, 'A', 'C', 2, 0xA7 ^ 'A' ^ 'C' ^ 2, 0x7D}));
	// The acknowledgement's checksum is the XOR of its length byte, 'A', 'C' and the code; a zero
	// code drops out.
	EXPECT_EQ(line.misc('I'), bytes({0x7B, 0xA7, 'A', 'C', 0, 0xA7 ^ 'A' ^ 'C', 0x7D}));
	EXPECT_EQ(line.state(), BOARD_IDLE);

	// 90 degrees at 900 degrees per second: 100 ms.
	int64_t t0 = mono_us();
	// w2 9000 in tenths is 900 degrees per second, so the 90-degree move should take 100 ms.
	ASSERT_EQ(line.motion('A', 'S', 9000, 9000).at(4), BOARD_ACK_OK);
	EXPECT_EQ(line.state(), BOARD_MOVING);
	int64_t t_end = 0;
	// Polls the state as fast as the line answers, for at most a second; the end time is when the
	// state first reads as idle.
	while (mono_us() - t0 < 1000000) {
		if (line.state() == BOARD_IDLE) {
			t_end = mono_us();
			break;
		}
	}
	ASSERT_GT(t_end, 0) << "the move never ended";
	// A 30 ms margin allows for scheduling and for the time each state query takes over the pty.
	EXPECT_NEAR(static_cast<double>(t_end - t0), 100000.0, 30000.0);
	std::vector<uint8_t> s = line.misc('A');
	ASSERT_EQ(s.size(), 16u);
	EXPECT_DOUBLE_EQ(state_angle(s), 90.0);
	// Bytes 10-12 are the model bytes (3 and the letters 'A','S' by default) and byte 13 follows
	// them.
	EXPECT_EQ(std::vector<uint8_t>(s.begin() + 10, s.begin() + 14), bytes({3, 'A', 'S', 0}));
	double truth;
	// The control "angle" reply gives the true head angle after "ok", independently of the board.
	ASSERT_EQ(std::sscanf(sim.ctl("angle").c_str(), "ok %lf", &truth), 1);
	EXPECT_DOUBLE_EQ(truth, 90.0);

	// Self-check: waiting for INITOK again.
	EXPECT_EQ(line.misc('C').at(4), BOARD_ACK_OK);
	EXPECT_EQ(line.state(), BOARD_WAIT_INIT);
	line.misc('I');

	EXPECT_EQ(sim.ctl("model TX"), "ok");
	s = line.misc('A');
	EXPECT_EQ(std::vector<uint8_t>(s.begin() + 11, s.begin() + 13), bytes({'T', 'X'}));
	EXPECT_EQ(sim.ctl("fault board-error on"), "ok");
	EXPECT_EQ(line.state(), BOARD_ERROR);
	EXPECT_EQ(sim.ctl("fault board-error off"), "ok");
	EXPECT_EQ(line.state(), BOARD_WAIT_INIT);
	EXPECT_EQ(sim.ctl("fault board-silent on"), "ok");
	// With the board silent, the line gets no answer within 300 ms and state() gives -1.
	EXPECT_EQ(line.state(), -1);
	EXPECT_EQ(sim.ctl("fault board-silent off"), "ok");
	EXPECT_EQ(line.state(), BOARD_WAIT_INIT);

	// The station's program restarts: the line hangs up, then opens again.
	line.close();
	::usleep(50000);
	// Closing the station's end and opening it again must still find a working board.
	BoardLine again(sim.dir() + "/board.tty");
	EXPECT_EQ(again.state(), BOARD_WAIT_INIT);
}

// One received lidar frame with its kernel receive time (realtime microseconds).
struct lidar_rx {
	// ts_us comes from the kernel's software receive stamp on the realtime clock; it is zero when
	// no stamp arrived.
	int64_t ts_us;
	std::vector<uint8_t> frame;
};

class LidarClient {
public:
	explicit LidarClient(int port)
	{
		fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		// Asks for software receive timestamps, delivered with each recvmsg as control data.
		int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
		::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags));
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_port = htons(static_cast<uint16_t>(port));
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
	}
	~LidarClient() { ::close(fd_); }
	bool connected() const { return connected_; }
	int fd() const { return fd_; }
	void stream_on()
	{
		// The same stream-on command that the parser test accepts.
		const uint8_t on[10] = {2, 2, 2, 2, 0, 10, 2, 0x31, 1, 0x46};
		EXPECT_EQ(::write(fd_, on, sizeof(on)), 10);
	}
	// One receive: its bytes and timestamp; false on timeout or end of stream.
	bool receive(std::vector<uint8_t> *data, int64_t *ts_us, int timeout_ms)
	{
		pollfd pf{fd_, POLLIN, 0};
		// A single recvmsg after poll. One receive may hold part of a frame or several frames, and
		// the stamp belongs to the receive.
		if (::poll(&pf, 1, timeout_ms) <= 0)
			return false;
		uint8_t buf[16384];
		char ctrl[512];
		iovec iov{buf, sizeof(buf)};
		msghdr mh{};
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		mh.msg_control = ctrl;
		mh.msg_controllen = sizeof(ctrl);
		ssize_t n = ::recvmsg(fd_, &mh, 0);
		if (n <= 0)
			return false;
		*ts_us = 0;
		for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
			if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
				timespec ts[3];
				// The kernel passes three timespecs; the first holds the software timestamp.
				std::memcpy(ts, CMSG_DATA(c), sizeof(ts));
				*ts_us = ts[0].tv_sec * 1000000LL + ts[0].tv_nsec / 1000;
			}
		}
		data->assign(buf, buf + n);
		return true;
	}

private:
	int fd_ = -1;
	bool connected_ = false;
};

// The position of the encoder at realtime `ts`, interpolated between the two
// steps around it as the station does (realtime keys, monotonic spans).
struct enc_step {
	// One encoder step: its instant on both clocks, in microseconds, and its position in
	// thousandths of a step.
	int64_t mono_us, real_us, pos;
};

// Returns false when ts lies before the first step or at or after the last one. Steps must be in
// time order.
bool interpolate(const std::vector<enc_step> &steps, int64_t ts, double *pos)
{
	for (size_t i = 1; i < steps.size(); i++) {
		if (ts < steps[i].real_us) {
			if (ts < steps[i - 1].real_us)
				return false;
			// The elapsed time is counted on the realtime clock from a, but the span divides by
			// the monotonic difference. With a at real 1000 and pos 0, b 100 µs later at pos 1000,
			// ts = 1050 gives 500.
			const enc_step &a = steps[i - 1], &b = steps[i];
			*pos = a.pos + static_cast<double>(b.pos - a.pos) * static_cast<double>(ts - a.real_us) /
					       static_cast<double>(b.mono_us - a.mono_us);
			return true;
		}
	}
	return false;
}

TEST(StationSim, LidarSegmentsAndEncoderStepsAgreeOnTheHeadAngle)
{
	Sim sim;
	ASSERT_TRUE(sim.ready());
	double zero_deg, zero_steps;
	// The "zero" reply gives the encoder offset in degrees and in steps.
	ASSERT_EQ(std::sscanf(sim.ctl("zero").c_str(), "ok %lf %lf", &zero_deg, &zero_steps), 2);
	EXPECT_DOUBLE_EQ(zero_deg, 37.25);

	int enc = connect_unix(sim.dir() + "/encoder.sock");
	ASSERT_GE(enc, 0);
	uint8_t cfg[20];
	ASSERT_TRUE(read_full(enc, cfg, sizeof(cfg)));
	// The config's first bytes, little-endian, give 51200 steps per revolution, as in the encoding
	// test.
	EXPECT_EQ(cfg[0] | cfg[1] << 8 | cfg[2] << 16, 51200);
	EXPECT_NE(cfg[10] | cfg[11] << 8, 0) << "storages_count";

	LidarClient lidar(sim.lidar_port());
	ASSERT_TRUE(lidar.connected());
	std::vector<uint8_t> data;
	int64_t ts;
	// No frames arrive within 150 ms until stream-on is sent.
	EXPECT_FALSE(lidar.receive(&data, &ts, 150)) << "nothing before the stream-on command";
	lidar.stream_on();

	BoardLine line(sim.dir() + "/board.tty");
	ASSERT_TRUE(line.ok());
	line.misc('I');
	const double speed = 30.0;
	// A continuous turn at 30 degrees per second, sent as 300 in tenths.
	ASSERT_EQ(line.motion('C', 'S', 0x0001, static_cast<uint16_t>(speed * 10)).at(4), BOARD_ACK_OK);
	// The true angle at a known instant; from there the head turns at `speed`.
	double a_ref;
	long long t_ref;
	// The reply's time is later compared with receive stamps less the realtime-minus-monotonic
	// offset, so it is taken as monotonic microseconds.
	ASSERT_EQ(std::sscanf(sim.ctl("angle").c_str(), "ok %lf %lld", &a_ref, &t_ref), 2);
	// Realtime receive stamps to the monotonic clock: a reading bracketed
	// tightly by two monotonic ones (a preempted reading would be off).
	int64_t real_minus_mono = 0;
	// Of 20 tries, the realtime reading with the narrowest bracket between two monotonic readings
	// gives the offset, measured against the bracket's midpoint.
	for (int64_t span = INT64_MAX, i = 0; i < 20; i++) {
		int64_t m1 = mono_us();
		timespec r;
		clock_gettime(CLOCK_REALTIME, &r);
		int64_t m2 = mono_us();
		if (m2 - m1 < span) {
			span = m2 - m1;
			real_minus_mono = r.tv_sec * 1000000LL + r.tv_nsec / 1000 - (m1 + m2) / 2;
		}
	}

	std::vector<lidar_rx> frames;
	// Collects frames for 400 ms. A receive of exactly one point frame, whose big-endian length
	// field agrees with its size, keeps its kernel stamp.
	int64_t until = mono_us() + 400000;
	while (mono_us() < until) {
		if (!lidar.receive(&data, &ts, 100))
			break;
		// Only receives holding exactly one whole frame: their timestamp is that frame's.
		if (data.size() == lidarfrm_points_len(LIDARSCAN_POINTS) && static_cast<size_t>(data[4] << 8 | data[5]) == data.size())
			frames.push_back(lidar_rx{ts, data});
	}
	ASSERT_GT(frames.size(), 50u);

	std::vector<enc_step> steps;
	// Encoder records are 69 bytes; the fields used are revolution at 16, step at 20, and the
	// monotonic and realtime nanoseconds at 24 and 32, all little-endian.
	uint8_t ev[69];
	while (read_full(enc, ev, sizeof(ev), 50)) {
		auto le64 = [&](int o) {
			int64_t v = 0;
			for (int i = 7; i >= 0; i--)
				v = (v << 8) | ev[o + i];
			return v;
		};
		// The revolution is sign-extended, so the wrap below zero counts as -1.
		int64_t rev = static_cast<int32_t>(ev[16] | ev[17] << 8 | ev[18] << 16 | static_cast<uint32_t>(ev[19]) << 24);
		int64_t step = ev[20] | ev[21] << 8 | ev[22] << 16 | static_cast<int64_t>(ev[23]) << 24;
		enc_step s{le64(24) / 1000, le64(32) / 1000, (rev * 51200 + step) * 1000};
		// Repeated reports share their step's instant, so only records with a later monotonic time
		// become new steps.
		if (steps.empty() || s.mono_us > steps.back().mono_us)
			steps.push_back(s);
		// Reading stops 100 ms past the lidar window, or after 50 ms without a record, so every
		// frame can be bracketed.
		if (s.mono_us > until + 100000)
			break;
	}
	::close(enc);
	ASSERT_GT(steps.size(), 100u);

	scene sc;
	scene_default(&sc);
	lidar_mount mount;
	lidarscan_default_mount(&mount);
	int checked = 0;
	for (const lidar_rx &f : frames) {
		double pos;
		if (!interpolate(steps, f.ts_us, &pos))
			continue;
		// Millisteps to steps, minus the zero offset, then steps to degrees at 51200 per turn.
		double enc_deg = (pos * 0.001 - zero_steps) / 51200 * 360;
		// The true angle then, from the reference and the constant speed.
		double truth = a_ref + speed * static_cast<double>(f.ts_us - real_minus_mono - t_ref) / 1e6;
		// At 30 degrees per second, 0.005 degrees is about 170 µs of disagreement between the
		// encoder and the true angle.
		ASSERT_NEAR(headkin_wrap180(enc_deg - truth), 0.0, 0.005) << "frame at " << f.ts_us;
		// The station's points, with the angle as it would truncate it, lie on the room.
		int32_t arcsec = static_cast<int32_t>(headkin_wrap180(enc_deg) * 3600);
		// Bytes 18-19 hold the frame's first beam index, big-endian; points follow from byte 22,
		// four bytes each.
		uint32_t first = static_cast<uint32_t>(f.frame[18] << 8 | f.frame[19]);
		for (int i = 0; i < LIDARSCAN_POINTS; i++) {
			uint32_t dist = static_cast<uint32_t>(f.frame[22 + 4 * i] << 8 | f.frame[23 + 4 * i]);
			ASSERT_GT(dist, 0u);
			// The station's angle is truncated to whole arcseconds before its points are computed.
			vec3 p = station_point(mount, dist, lidarscan_beam_arcsec(first + i), arcsec / 3600.0);
			int surf = surface_of_reflectivity(static_cast<uint16_t>(f.frame[24 + 4 * i] << 8 | f.frame[25 + 4 * i]));
			// A frame sent late on a busy machine is measured a little off.
			ASSERT_LT(surface_distance(sc, surf, p), 0.01) << "point " << i << " of " << f.ts_us;
		}
		checked++;
	}
	EXPECT_GT(checked, 40);
}

TEST(StationSim, LidarFaultsAndReconnection)
{
	// With lidar-badsum set from the start, one frame per scan must carry a wrong checksum.
	Sim sim({"--fault", "lidar-badsum"});
	ASSERT_TRUE(sim.ready());
	{
		LidarClient lidar(sim.lidar_port());
		ASSERT_TRUE(lidar.connected());
		lidar.stream_on();
		std::vector<uint8_t> stream, data;
		int64_t ts;
		// About 30 frames are gathered, enough to cover one full scan of segments.
		while (stream.size() < 30 * lidarfrm_points_len(LIDARSCAN_POINTS) && lidar.receive(&data, &ts, 500))
			stream.insert(stream.end(), data.begin(), data.end());
		// Frames follow each other whole from the first segment of a scan; one per
		// scan (segment 15) carries a wrong checksum.
		size_t len = lidarfrm_points_len(LIDARSCAN_POINTS), bad = 0, n = 0;
		// The stream must be whole frames back to back from offset 0, with byte 11 counting the
		// segments from 0 in each scan.
		for (size_t off = 0; off + len <= stream.size(); off += len, n++) {
			const uint8_t *f = stream.data() + off;
			ASSERT_EQ(std::vector<uint8_t>(f, f + 4), bytes({2, 2, 2, 2}));
			EXPECT_EQ(f[11], n % LIDARSCAN_SEGMS);
			if (lidarfrm_checksum(f, len - 1) != f[len - 1]) {
				bad++;
				EXPECT_EQ(f[11], 15);
			}
		}
		EXPECT_EQ(bad, 1u);

		EXPECT_EQ(sim.ctl("fault lidar-silent on"), "ok");
		// Drains anything already queued, so the check below sees only data sent after silence
		// began.
		while (lidar.receive(&data, &ts, 50)) {
		}
		EXPECT_FALSE(lidar.receive(&data, &ts, 200)) << "silent";
		EXPECT_EQ(sim.ctl("fault lidar-silent off"), "ok");
		EXPECT_TRUE(lidar.receive(&data, &ts, 200));
		// "lidar-close" drops the client, which sees end of stream.
		EXPECT_EQ(sim.ctl("lidar-close"), "ok");
		EXPECT_TRUE(closed_by_peer(lidar.fd()));
	}
	EXPECT_EQ(sim.ctl("fault lidar-down on"), "ok");
	::usleep(50000);
	// While lidar-down is on, a new connection is refused; 50 ms gives the simulator time to act
	// on the switch.
	EXPECT_FALSE(LidarClient(sim.lidar_port()).connected());
	EXPECT_EQ(sim.ctl("fault lidar-down off"), "ok");
	::usleep(50000);
	LidarClient again(sim.lidar_port());
	ASSERT_TRUE(again.connected());
	again.stream_on();
	std::vector<uint8_t> data;
	int64_t ts;
	EXPECT_TRUE(again.receive(&data, &ts, 500));
	// The faults list shows only the fault still set from the start.
	EXPECT_EQ(sim.ctl("faults"), "ok lidar-badsum");
}

TEST(StationSim, CameraFramesAndUnplugging)
{
	Sim sim({"--camera-size", "64x48", "--camera-fps", "20"});
	ASSERT_TRUE(sim.ready());
	int cam = connect_unix(sim.dir() + "/camera.sock");
	ASSERT_GE(cam, 0);
	for (int i = 0; i < 2; i++) {
		uint8_t hdr[16];
		ASSERT_TRUE(read_full(cam, hdr, sizeof(hdr)));
		// The frame header is 16 bytes: a little-endian JPEG length, four zero bytes, then the
		// little-endian capture time in monotonic microseconds.
		uint32_t n = hdr[0] | hdr[1] << 8 | hdr[2] << 16 | static_cast<uint32_t>(hdr[3]) << 24;
		int64_t t = 0;
		for (int b = 15; b >= 8; b--)
			t = (t << 8) | hdr[b];
		EXPECT_EQ(hdr[4] | hdr[5] | hdr[6] | hdr[7], 0);
		// A frame is taken as current if its capture time is within 200 ms of the reading.
		EXPECT_NEAR(static_cast<double>(mono_us() - t), 0.0, 200000.0) << "capture time on the monotonic clock";
		ASSERT_GT(n, 100u);
		ASSERT_LT(n, 1000000u);
		std::vector<uint8_t> jpeg(n);
		ASSERT_TRUE(read_full(cam, jpeg.data(), n));
		int w = 0, h = 0;
		EXPECT_FALSE(decode_jpeg(jpeg, &w, &h).empty());
		EXPECT_EQ(w, 64);
		EXPECT_EQ(h, 48);
	}
	// camera-gone closes the connected client and stops accepting, so a new connect fails until
	// the fault is cleared.
	EXPECT_EQ(sim.ctl("fault camera-gone on"), "ok");
	EXPECT_TRUE(closed_by_peer(cam));
	::close(cam);
	EXPECT_LT(connect_unix(sim.dir() + "/camera.sock"), 0);
	EXPECT_EQ(sim.ctl("fault camera-gone off"), "ok");
	::usleep(50000);
	cam = connect_unix(sim.dir() + "/camera.sock");
	ASSERT_GE(cam, 0);
	uint8_t hdr[16];
	EXPECT_TRUE(read_full(cam, hdr, sizeof(hdr)));
	::close(cam);
}

TEST(StationSim, EncoderStallAndLoggedEvents)
{
	Sim sim;
	ASSERT_TRUE(sim.ready());
	int enc = connect_unix(sim.dir() + "/encoder.sock");
	ASSERT_GE(enc, 0);
	uint8_t buf[69];
	// A client first gets the 20-byte config, then 69-byte event records.
	ASSERT_TRUE(read_full(enc, buf, 20));
	ASSERT_TRUE(read_full(enc, buf, 69));
	EXPECT_EQ(sim.ctl("fault encoder-stall on"), "ok");
	// Drains the records sent before the stall began; after that, no record arrives within 100 ms.
	while (read_full(enc, buf, 69, 30)) {
	}
	EXPECT_FALSE(read_full(enc, buf, 69, 100)) << "stalled";
	EXPECT_EQ(sim.ctl("fault encoder-stall off"), "ok");
	EXPECT_EQ(sim.ctl("use 777000"), "ok");
	bool seen = false;
	// Looks through up to 50 records for one with the log flag (byte 5) set, as "use" asks.
	for (int i = 0; i < 50 && !seen && read_full(enc, buf, 69, 200); i++)
		seen = buf[5] == 1;
	ASSERT_TRUE(seen);
	EXPECT_EQ(static_cast<int8_t>(buf[4]), 1);
	// The event millisteps sit at bytes 52-55, little-endian; 777000 fits in the three bytes read.
	EXPECT_EQ(buf[52] | buf[53] << 8 | buf[54] << 16, 777000);
	::close(enc);
}

} // namespace
