// scanrender: point lines, PLY layout, projections, and the tool on a file.
#include "scanprod/scanimg.h"
#include "scanpts.h"

#include "testproc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <string>
#include <vector>

#include <stb_image.h>

namespace {

// ---------------------------------------------------------------------------
// Point lines

TEST(ScanrenderLine, ParsesTheViewerFormatAndRefusesEverythingElse)
{
	// pt holds the expected fields and is compared only when want is SCANPTS_POINT.
	struct line_case {
		const char *name;
		std::string line;
		scanpts_line_result want;
		scan_point pt;
	};
	// A line has four leading fields, then x, y, z and attr separated by tabs. All-zero
	// coordinates mean a beam with no return, and the leading index fields must be whole numbers.
	const line_case cases[] = {
		{"viewer line", "90.0000     7  3   0\t1.000\t-2.000\t0.000\t5\n", SCANPTS_POINT, {1.0f, -2.0f, 0.0f, 5}},
		{"no line end", "-12.5000     1 21  48\t-3.999\t0.250\t1.500\t200", SCANPTS_POINT, {-3.999f, 0.25f, 1.5f, 200}},
		{"carriage return", "0.0000 1 0 0\t0.001\t0.000\t0.000\t0\r\n", SCANPTS_POINT, {0.001f, 0, 0, 0}},
		{"largest attr", "0 1 0 0\t1\t1\t1\t4294967295", SCANPTS_POINT, {1, 1, 1, 4294967295u}},
		{"beam without return", "45.0000     2  5  10\t0.000\t0.000\t0.000\t0\n", SCANPTS_NO_RETURN, {}},
		{"empty", "", SCANPTS_BLANK, {}},
		{"blank", " \t\n", SCANPTS_BLANK, {}},
		{"missing attr", "0 1 0 0\t1\t1\t1\n", SCANPTS_BAD, {}},
		{"extra field", "0 1 0 0\t1\t1\t1\t5\t6\n", SCANPTS_BAD, {}},
		{"letters in a number", "0 1 0 0\t1.0x\t1\t1\t5\n", SCANPTS_BAD, {}},
		{"not a number", "a b c d e f g h\n", SCANPTS_BAD, {}},
		{"nan coordinate", "0 1 0 0\tnan\t1\t1\t5\n", SCANPTS_BAD, {}},
		{"infinite coordinate", "0 1 0 0\t1\tinf\t1\t5\n", SCANPTS_BAD, {}},
		{"negative attr", "0 1 0 0\t1\t1\t1\t-5\n", SCANPTS_BAD, {}},
		{"attr beyond 32 bits", "0 1 0 0\t1\t1\t1\t4294967296\n", SCANPTS_BAD, {}},
		{"fractional index", "0 1 0 0.5\t1\t1\t1\t5\n", SCANPTS_BAD, {}},
		{"cut short by a stop", "90.0000     7  3   0\t1.0", SCANPTS_BAD, {}},
		{"overlong", std::string(300, '1'), SCANPTS_BAD, {}},
		{"embedded nul", std::string("0 1 0 0\t1\t1\t1\t5\0junk", 19), SCANPTS_BAD, {}},
	};
	for (const auto &c : cases) {
		// Every field starts at 9, so a field the parser fails to set shows up as a mismatch.
		scan_point pt{9, 9, 9, 9};
		// The length is passed explicitly, so no terminator is needed and the embedded nul stays
		// inside the line.
		EXPECT_EQ(scanpts_parse_line(c.line.data(), c.line.size(), &pt), c.want) << c.name;
		if (c.want == SCANPTS_POINT) {
			EXPECT_FLOAT_EQ(pt.x, c.pt.x) << c.name;
			EXPECT_FLOAT_EQ(pt.y, c.pt.y) << c.name;
			EXPECT_FLOAT_EQ(pt.z, c.pt.z) << c.name;
			EXPECT_EQ(pt.attr, c.pt.attr) << c.name;
		}
	}
}

TEST(ScanrenderLine, ReadCountsEveryKindOfLineAndKeepsAtMostTheLimit)
{
	// Seven lines: a point, garbage, a no-return beam, a blank line, two more points, and a point
	// cut short.
	std::string text = "0 1 0 0\t1\t2\t3\t4\n"
			   "garbage\n"
			   "0 1 0 1\t0.000\t0.000\t0.000\t0\n"
			   "\n"
			   "0 1 0 2\t-1\t-2\t-3\t7\n"
			   "0 1 0 3\t5\t5\t5\t1\n"
			   "0 1 0 4\t6"; // the last line cut by a stop
	// fmemopen reads the string as a FILE, so scanpts_read is tested without a file on disk.
	FILE *f = fmemopen(text.data(), text.size(), "r");
	ASSERT_NE(f, nullptr);
	std::vector<scan_point> pts;
	scanpts_stats st;
	// With a limit of 2, only the first two points are kept. The third, (5, 5, 5), is counted as
	// over_limit.
	ASSERT_EQ(scanpts_read(f, 2, &pts, &st), 0);
	std::fclose(f);
	EXPECT_EQ(st.lines, 7u);
	EXPECT_EQ(st.points, 2u);
	EXPECT_EQ(st.over_limit, 1u);
	EXPECT_EQ(st.no_return, 1u);
	EXPECT_EQ(st.bad, 2u);
	EXPECT_EQ(st.first_bad, 2u);
	ASSERT_EQ(pts.size(), 2u);
	// pts[1] is the second kept point, (-1, -2, -3, 7).
	EXPECT_FLOAT_EQ(pts[1].z, -3.0f);
	EXPECT_EQ(pts[1].attr, 7u);
}

// ---------------------------------------------------------------------------
// PLY

TEST(ScanrenderPly, HeaderDeclaresTheVerticesAndTheirProperties)
{
	const std::string props = "property float x\nproperty float y\nproperty float z\nproperty uint attr\nend_header\n";
	std::string bin = scanpts_ply_header(12345, SCANPTS_PLY_BINARY);
	// rfind(..., 0) == 0 checks that the header starts with this prefix.
	EXPECT_EQ(bin.rfind("ply\nformat binary_little_endian 1.0\n", 0), 0u) << bin;
	EXPECT_NE(bin.find("\nelement vertex 12345\n"), std::string::npos) << bin;
	// The property list and end_header close the header, in this order.
	EXPECT_EQ(bin.substr(bin.size() - props.size()), props);
	std::string asc = scanpts_ply_header(0, SCANPTS_PLY_ASCII);
	EXPECT_EQ(asc.rfind("ply\nformat ascii 1.0\n", 0), 0u) << asc;
	EXPECT_NE(asc.find("\nelement vertex 0\n"), std::string::npos) << asc;
}

TEST(ScanrenderPly, VertexIsLittleEndianFloatsThenAttr)
{
	uint8_t v[SCANPTS_PLY_VERTEX_SIZE];
	scanpts_ply_vertex(scan_point{1.0f, -2.0f, 0.5f, 0x01020304u}, v);
	// 1.0f is 0x3F800000, -2.0f is 0xC0000000 and 0.5f is 0x3F000000, each little-endian, followed
	// by attr 0x01020304 low byte first: 16 bytes.
	const uint8_t want[16] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0,
				  0x00, 0x00, 0x00, 0x3f, 0x04, 0x03, 0x02, 0x01};
	EXPECT_EQ(std::memcmp(v, want, sizeof(want)), 0);
	// The text form prints coordinates with three decimals.
	EXPECT_EQ(scanpts_ply_vertex_text(scan_point{1.0f, -2.0f, 0.5f, 200}), "1.000 -2.000 0.500 200\n");
}

// ---------------------------------------------------------------------------
// Projections and picture

TEST(ScanrenderView, TopViewFitsTheExtentCentredWithNorthUp)
{
	scanimg_bounds b{{-4, -3, -1.5}, {6, 5, 1.5}};
	// A panel at (0, 40), 800 x 720, with a 20 px margin on each side leaves 760 x 680 to fill.
	scanimg_top t = scanimg_fit_top(b, 0, 40, 800, 720, 20);
	// x spans 10 m in 760 px, y 8 m in 680 px: the tighter one wins.
	EXPECT_DOUBLE_EQ(t.scale, 76.0);
	auto u = [&](double x) { return t.u0 + t.scale * x; };
	auto v = [&](double y) { return t.v0 - t.scale * y; };
	// u(-4) = 20 puts u0 at 20 + 4 * 76 = 324, and u(6) = 324 + 456 = 780.
	EXPECT_DOUBLE_EQ(u(-4), 20.0);
	EXPECT_DOUBLE_EQ(u(6), 780.0);
	// y runs from -3 to 5, so its middle, 1, maps to the panel's middle row, 40 + 720 / 2.
	EXPECT_DOUBLE_EQ(v(1), 40 + 360.0);   // y centre in the panel's middle
	EXPECT_LT(v(5), v(-3));              // north is up
	EXPECT_GE(v(5), 40.0);
	EXPECT_LE(v(-3), 760.0);
	// A single point still maps into the panel.
	scanimg_top one = scanimg_fit_top(scanimg_bounds{{2, 2, 0}, {2, 2, 0}}, 0, 0, 100, 100, 10);
	EXPECT_TRUE(std::isfinite(one.scale));
	EXPECT_DOUBLE_EQ(one.u0 + one.scale * 2, 50.0);
}

TEST(ScanrenderView, PerspectiveCameraKeepsOrientationAndDepth)
{
	const double eye[3] = {0, -10, 0}, target[3] = {0, 0, 0};
	// The eye stands 10 m south looking north. The cases put the centre at u 200, v 100 and 100 px
	// per unit of offset over depth.
	scanimg_camera cam = scanimg_look_at(eye, target, 90.0, 100, 0, 200, 200);
	struct proj_case {
		const char *name;
		double p[3];
		bool visible;
		double u, v, depth;
	};
	const proj_case cases[] = {
		{"target at the centre", {0, 0, 0}, true, 200, 100, 10},
		{"east is right", {10, 0, 0}, true, 300, 100, 10}, // 90 degree view: x = depth at the edge
		{"up is up", {0, 0, 5}, true, 200, 50, 10},
		{"farther is deeper and closer to the centre", {10, 10, 0}, true, 250, 100, 20},
		{"behind the eye", {0, -11, 0}, false, 0, 0, 0},
		{"in the eye's plane", {3, -10, 0}, false, 0, 0, 0},
	};
	for (const auto &c : cases) {
		double u = -1, v = -1, d = -1;
		ASSERT_EQ(scanimg_project(cam, c.p, &u, &v, &d), c.visible) << c.name;
		if (!c.visible)
			continue;
		EXPECT_NEAR(u, c.u, 1e-9) << c.name;
		EXPECT_NEAR(v, c.v, 1e-9) << c.name;
		EXPECT_NEAR(d, c.depth, 1e-9) << c.name;
	}
	// The panel camera sees every corner of the box it was made for.
	scanimg_bounds b{{-4, -3, -1.5}, {6, 5, 1.5}};
	// The camera for the right-hand panel, u 800..1600 and v 40..760.
	scanimg_camera pc = scanimg_view_camera(b, 800, 40, 800, 720);
	for (int k = 0; k < 8; k++) {
		// The three low bits of k pick low or high on each axis, so k = 0..7 visits all eight
		// corners.
		double p[3] = {k & 1 ? b.hi[0] : b.lo[0], k & 2 ? b.hi[1] : b.lo[1], k & 4 ? b.hi[2] : b.lo[2]};
		double u, v, d;
		ASSERT_TRUE(scanimg_project(pc, p, &u, &v, &d)) << k;
		EXPECT_GE(u, 800);
		EXPECT_LT(u, 1600);
		EXPECT_GE(v, 40);
		EXPECT_LT(v, 760);
	}
}

TEST(ScanrenderView, BoundsIgnoreAFewStrayPoints)
{
	std::vector<scan_point> pts;
	// 1001 points spaced 1 cm apart from 0 to 10 m along x, and one far outlier.
	for (int i = 0; i <= 1000; i++)
		pts.push_back(scan_point{static_cast<float>(i) / 100.0f, 0, 0, 0});
	pts.push_back(scan_point{500.0f, -400.0f, 0, 0}); // one far return
	scanimg_bounds b = scanimg_bounds_of(pts);
	EXPECT_LT(b.hi[0], 11.0);
	EXPECT_GE(b.lo[0], 0.0);
	EXPECT_GT(b.hi[0], 9.0);
	// The outlier's y of -400 does not pull the lower bound down.
	EXPECT_DOUBLE_EQ(b.lo[1], 0.0);
	// With no points the bounds are all zero.
	scanimg_bounds none = scanimg_bounds_of({});
	EXPECT_EQ(none.lo[0], 0.0);
	EXPECT_EQ(none.hi[2], 0.0);
}

TEST(ScanrenderView, RampRunsFromBlueToRed)
{
	uint8_t lo[3], hi[3], below[3], above[3];
	scanimg_ramp(0.0, lo);
	scanimg_ramp(1.0, hi);
	scanimg_ramp(-3.0, below);
	scanimg_ramp(7.0, above);
	EXPECT_GT(lo[2], lo[0]);
	EXPECT_GT(hi[0], hi[2]);
	// Values outside 0..1 take the end colours: -3 matches 0 and 7 matches 1.
	EXPECT_EQ(std::memcmp(lo, below, 3), 0);
	EXPECT_EQ(std::memcmp(hi, above, 3), 0);
}

// The floor of a room, a wall and the ceiling: the top view shows the floor
// where it is, colours follow the height, and the ceiling is left out.
TEST(ScanrenderView, RenderPlacesPointsAndLeavesOutTheCeiling)
{
	// Floor and ceiling share one grid over x -4..6 and y -3..5 (-3 + 100 * 0.08 = 5). With the
	// wall at x = 6, the bounds match the box used in the tests above.
	std::vector<scan_point> pts;
	for (int i = 0; i <= 100; i++)
		for (int j = 0; j <= 100; j++) {
			pts.push_back(scan_point{-4.0f + i * 0.1f, -3.0f + j * 0.08f, -1.5f, 40});
			pts.push_back(scan_point{-4.0f + i * 0.1f, -3.0f + j * 0.08f, 1.5f, 60}); // ceiling
		}
	for (int i = 0; i <= 100; i++)
		for (int k = 0; k <= 30; k++)
			pts.push_back(scan_point{6.0f, -3.0f + i * 0.08f, -1.5f + k * 0.1f, 90});
	// Default options give a 1600 x 800 picture: the top view on the left and the perspective view
	// on the right.
	scanimg_opts o;
	rgb_image img;
	scanimg_render(pts, o, &img);
	ASSERT_EQ(img.w, 1600);
	ASSERT_EQ(img.h, 800);
	ASSERT_EQ(img.px.size(), 1600u * 800u * 3u);
	scanimg_bounds b = scanimg_bounds_of(pts);
	// The same fit as the top view, so that at() can turn metres into that panel's pixels.
	scanimg_top t = scanimg_fit_top(b, 0, 40, 800, 720, 20);
	auto at = [&](double x, double y) {
		int u = static_cast<int>(std::floor(t.u0 + t.scale * x));
		int v = static_cast<int>(std::floor(t.v0 - t.scale * y));
		return &img.px[(static_cast<size_t>(v) * 1600 + static_cast<size_t>(u)) * 3];
	};
	// Seen from above, the floor in the middle of the room shows in the
	// lowest colour (blue): the ceiling over it is left out.
	uint8_t blue[3];
	scanimg_ramp(0.0, blue);
	int floor_px = 0, other_px = 0;
	// Steps one pixel at a time over a 0.2 m square around (0.5, 1.0), well inside the room.
	for (double dx = -0.1; dx <= 0.1; dx += 1.0 / t.scale)
		for (double dy = -0.1; dy <= 0.1; dy += 1.0 / t.scale) {
			const uint8_t *p = at(0.5 + dx, 1.0 + dy);
			// A pixel may only be the floor's lowest ramp colour or 22, 24, 28. Anything else,
			// such as a ceiling colour, counts as other.
			if (std::memcmp(p, blue, 3) == 0)
				floor_px++;
			else if (p[0] != 22 || p[1] != 24 || p[2] != 28)
				other_px++;
		}
	EXPECT_GT(floor_px, 20);
	EXPECT_EQ(other_px, 0);
	// The wall's top is high: its column is drawn in a warm colour.
	const uint8_t *wall = at(5.99, 1.0);
	EXPECT_GT(wall[0], wall[2]);
	// Something is drawn in the perspective panel too.
	size_t lit = 0;
	for (int v = 40; v < 760; v++)
		for (int u = 800; u < 1600; u++) {
			const uint8_t *p = &img.px[(static_cast<size_t>(v) * 1600 + static_cast<size_t>(u)) * 3];
			// Counts pixels whose three channels sum to more than 180.
			lit += (p[0] + p[1] + p[2]) > 3 * 60;
		}
	EXPECT_GT(lit, 10000u);
}

// ---------------------------------------------------------------------------
// The tool on a file

TEST(ScanrenderTool, WritesAPlyAndAPngFromAPointFile)
{
	test_dir d;
	std::string text;
	for (int i = 0; i < 500; i++) {
		char line[128];
		// 500 viewer lines on a 3 m circle, with z stepping from -1.0 to 0.8 and attr cycling from
		// 40 to 42.
		std::snprintf(line, sizeof(line), "%.4f %5d %2d %3d\t%.3f\t%.3f\t%.3f\t%u\n", i * 0.1, 1, i % 22, i % 49,
			      std::cos(i * 0.1) * 3, std::sin(i * 0.1) * 3, (i % 10) * 0.2 - 1.0, 40u + i % 3);
		text += line;
	}
	text += "0.0000     1  0   0\t0.000\t0.000\t0.000\t0\n";
	text += "broken line\n";
	ASSERT_TRUE(write_file(d.file("output.txt"), text));

	// The same input is written once as a binary PLY and once as an ASCII PLY.
	for (bool ascii : {false, true}) {
		test_proc p;
		std::vector<std::string> argv = {bin_path("scanrender"), d.file("output.txt"), d.file("scan.ply"),
						 d.file("scan.png"), "--size", "320x200"};
		if (ascii)
			argv.push_back("--ascii");
		ASSERT_TRUE(p.start(argv, {}, d.path(), ascii ? "ascii" : "binary"));
		ASSERT_EQ(p.wait_exit(20000), 0) << p.err();
		// Both counts are reported: the no-return line is not a point and is not malformed.
		EXPECT_NE(p.out().find("500 points (502 lines, 1 without return, 1 malformed)"), std::string::npos)
			<< p.out();
		EXPECT_NE(p.err().find("1 malformed lines skipped, the first is line 502"), std::string::npos) << p.err();

		std::string ply = read_file(d.file("scan.ply"));
		std::string header = scanpts_ply_header(500, ascii ? SCANPTS_PLY_ASCII : SCANPTS_PLY_BINARY);
		ASSERT_EQ(ply.substr(0, header.size()), header);
		if (ascii) {
			// The ASCII body has one line per vertex.
			EXPECT_EQ(std::count(ply.begin() + static_cast<long>(header.size()), ply.end(), '\n'), 500);
		} else {
			// The binary body is exactly 500 fixed-size vertices, with nothing after them.
			ASSERT_EQ(ply.size(), header.size() + 500 * SCANPTS_PLY_VERTEX_SIZE);
			uint8_t first[SCANPTS_PLY_VERTEX_SIZE];
			scanpts_ply_vertex(scan_point{3.0f, 0.0f, -1.0f, 40}, first);
			EXPECT_EQ(std::memcmp(ply.data() + header.size(), first, sizeof(first)), 0);
		}
		int w = 0, h = 0, n = 0;
		unsigned char *px = stbi_load(d.file("scan.png").c_str(), &w, &h, &n, 3);
		ASSERT_NE(px, nullptr);
		stbi_image_free(px);
		// The picture has the size given by --size.
		EXPECT_EQ(w, 320);
		EXPECT_EQ(h, 200);
	}
}

TEST(ScanrenderTool, RefusesBadCommandLinesAndMissingInput)
{
	test_dir d;
	struct cli_case {
		const char *name;
		std::vector<std::string> args;
		int status;
		const char *err;
	};
	// Exit status 1 for input or output failures, 2 for command-line errors. Each case expects a
	// matching message on stderr.
	const cli_case cases[] = {
		{"missing input", {d.file("none.txt"), d.file("a.ply"), d.file("a.png")}, 1, "cannot open"},
		{"too few files", {d.file("none.txt")}, 2, "expected INPUT PLY PNG"},
		{"bad colour", {"--color", "blue", "x", "y", "z"}, 2, "bad value 'blue' for --color"},
		{"bad size", {"--size", "10x10", "x", "y", "z"}, 2, "bad value '10x10' for --size"},
		{"unknown option", {"--fast", "x", "y", "z"}, 2, "unknown or incomplete option '--fast'"},
		{"unwritable output", {d.file("in.txt"), d.file("no/such/dir/a.ply"), d.file("a.png")}, 1, "cannot create"},
	};
	// A valid input, so the "unwritable output" case fails only on its missing output directory.
	ASSERT_TRUE(write_file(d.file("in.txt"), "0 1 0 0\t1\t1\t1\t5\n"));
	for (const auto &c : cases) {
		test_proc p;
		std::vector<std::string> argv = {bin_path("scanrender")};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		ASSERT_TRUE(p.start(argv, {}, d.path(), "cli"));
		EXPECT_EQ(p.wait_exit(10000), c.status) << c.name;
		EXPECT_NE(p.err().find(c.err), std::string::npos) << c.name << ": " << p.err();
	}
	// No case, the failing ones included, leaves an a.ply behind.
	EXPECT_FALSE(std::ifstream(d.file("a.ply")).good()); // nothing half-written left behind
}

} // namespace
