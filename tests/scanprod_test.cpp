// The scan as a product: point records, the camera model and frame choice,
// JPEG bounds, the PLY layout and the finishing step on a small scan directory.
#include "scanprod/camproj.h"
#include "scanprod/jpegdec.h"
#include "scanprod/plyio.h"
#include "scanprod/scancolour.h"
#include "scanprod/scanprod.h"

#include "testproc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

namespace {

// A camera with every mount field zero and a 70 degree field of view, used by each test that is
// not about the camera itself.
constexpr scanprod_camera DEFAULT_CAM{0, 0, 0, 0, 0, 70};

TEST(ScanprodPoint, RecordIsLittleEndianFieldByField)
{
	// Each value shows its own byte order. For example, -324000 is 0xFFFB0E60 in two's complement,
	// so it is written as 60 0E FB FF in the last four bytes.
	scanprod_point p{-2, 1000, 0x01020304, 0xA0B0C0D0u, -324000};
	uint8_t b[SCANPROD_POINT_SIZE];
	scanprod_point_encode(p, b);
	// The record has five 4-byte little-endian fields in declaration order: x, y, z, attr and the
	// head angle. -2 becomes FE FF FF FF, and 1000 (0x3E8) becomes E8 03 00 00.
	const uint8_t want[SCANPROD_POINT_SIZE] = {0xFE, 0xFF, 0xFF, 0xFF, 0xE8, 0x03, 0, 0,    0x04, 0x03,
						   0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0, 0x60, 0x0E, 0xFB, 0xFF};
	EXPECT_EQ(std::memcmp(b, want, sizeof b), 0);
	scanprod_point q{};
	// Decoding the same bytes must give back every field, including the sign of the negative ones.
	scanprod_point_decode(b, &q);
	EXPECT_EQ(q.x_mm, -2);
	EXPECT_EQ(q.y_mm, 1000);
	EXPECT_EQ(q.z_mm, 0x01020304);
	EXPECT_EQ(q.attr, 0xA0B0C0D0u);
	EXPECT_EQ(q.head_arcsec, -324000);
}

// A 90 degree field of view makes the focal length half the width: a point
// one unit right of the axis at depth two lands a quarter width off centre.
// The picture is 101 x 51, so that the axis falls inside a pixel, not on an edge.
TEST(CamprojProject, PinholeTable)
{
	// px and py matter only when seen is true. The other cases only check that the point is
	// refused.
	struct tcase {
		const char *name;
		scanprod_camera cam;
		double head;
		double p[3];
		bool seen;
		int px, py;
	} cases[] = {
		{"on the axis", {0, 0, 0, 0, 0, 90}, 0, {10, 0, 0}, true, 50, 25},
		{"picture right is the head's -y", {0, 0, 0, 0, 0, 90}, 0, {10, -5, 0}, true, 75, 25},
		{"up is up", {0, 0, 0, 0, 0, 90}, 0, {10, 0, 2.5}, true, 50, 12},
		{"behind the lens", {0, 0, 0, 0, 0, 90}, 0, {-10, 0, 0}, false, 0, 0},
		{"in the lens plane", {0, 0, 0, 0, 0, 90}, 0, {0, 5, 0}, false, 0, 0},
		{"right of the picture", {0, 0, 0, 0, 0, 90}, 0, {10, -10, 0}, false, 0, 0},
		{"last column", {0, 0, 0, 0, 0, 90}, 0, {10, -9.99, 0}, true, 100, 25},
		{"below the picture", {0, 0, 0, 0, 0, 90}, 0, {10, 0, -5.5}, false, 0, 0},
		{"head turned", {0, 0, 0, 0, 0, 90}, 90, {0, 10, 0}, true, 50, 25},
		{"head turned, right is now +x", {0, 0, 0, 0, 0, 90}, 90, {5, 10, 0}, true, 75, 25},
		{"yawed mount", {90, 0, 0, 0, 0, 90}, 0, {0, 10, 0}, true, 50, 25},
		{"yaw and head add up", {90, 0, 0, 0, 0, 90}, 90, {-10, 0, 0}, true, 50, 25},
		{"pitched mount", {0, 30, 0, 0, 0, 90}, 0, {10 * 0.8660254, 0, 5}, true, 50, 25},
		{"pitched mount: the horizon is low", {0, 10, 0, 0, 0, 90}, 0, {10, 0, 0}, true, 50, 34},
		{"offset lens", {0, 0, 0, 1, 0, 90}, 0, {10, 1, 0}, true, 50, 25},
		{"offset turns with the head", {0, 0, 0, 1, 0, 90}, 90, {-1, 10, 0}, true, 50, 25},
		{"lens above the axis", {0, 0, 0, 0, 0.5, 90}, 0, {10, 0, 0.5}, true, 50, 25},
		{"far off does not overflow", {0, 0, 0, 0, 0, 90}, 0, {1e-3, -1e12, 0}, false, 0, 0},
		{"no number", {0, 0, 0, 0, 0, 90}, 0, {NAN, 0, 0}, false, 0, 0},
	};
	// The cases trace as focal length 50.5 on a 101-wide picture, with the centre at 50.5, 25.5.
	// For example, (10, -5, 0) is 0.5 right per unit of depth: 50.5 + 25.25 = 75.75, column 75. A
	// 10 degree pitch moves the horizon down tan(10°) * 50.5 ≈ 8.9, giving row 34. At y = -10 the
	// point lands on 101.0, just outside; at -9.99 it lands on 100.95, the last column.
	for (const tcase &c : cases) {
		// Every case uses 101 x 51, so a centred point falls inside pixel 50, 25 rather than on a
		// pixel border.
		camproj_view v = camproj_view_at(c.cam, c.head, 101, 51);
		int px = -1, py = -1;
		bool seen = camproj_project(v, c.p, &px, &py);
		EXPECT_EQ(seen, c.seen) << c.name;
		// Pixel positions are compared only when both sides agree the point is seen; a
		// disagreement has already failed on the line above.
		if (seen && c.seen) {
			EXPECT_EQ(px, c.px) << c.name;
			EXPECT_EQ(py, c.py) << c.name;
		}
	}
}

// Builds one 100 x 50 view per head angle and sorts the views by view direction, which is the
// order this test hands them to camproj_choose.
std::vector<camproj_view> views_at(const scanprod_camera &cam, const std::vector<double> &heads)
{
	std::vector<camproj_view> v;
	for (double h : heads)
		v.push_back(camproj_view_at(cam, h, 100, 50));
	std::sort(v.begin(), v.end(), [](const camproj_view &a, const camproj_view &b) { return a.view_deg < b.view_deg; });
	return v;
}

TEST(CamprojChoose, ClosestFrameThatSeesThePoint)
{
	// 60 degrees wide, so a frame sees 30 degrees to either side. The "nothing near enough" case
	// puts the point 90 degrees off its only frame.
	const scanprod_camera cam{0, 0, 0, 0, 0, 60};
	struct tcase {
		const char *name;
		scanprod_camera cam;
		std::vector<double> heads;
		double point_az; // degrees, point 5 m away
		double point_z;
		std::vector<double> bad_heads;
		double want_head; // NAN: none
	} cases[] = {
		{"nearest in angle", cam, {-80, -40, 0, 40, 80}, 35, 0, {}, 40},
		{"across the wrap", cam, {-160, 0, 160}, 179, 0, {}, 160},
		{"across the wrap, other side", cam, {-160, 0, 157}, 179, 0, {}, -160},
		{"between, the nearer", cam, {0, 40}, 21, 0, {}, 40},
		{"a bad frame is passed over", cam, {-80, -40, 0, 40, 80}, 25, 0, {40}, 0},
		{"nothing near enough", cam, {0}, 90, 0, {}, NAN},
		{"above every picture", cam, {-40, 0, 40}, 0, 20, {}, NAN},
		{"a single frame", cam, {10}, 0, 0, {}, 10},
		{"no frames", cam, {}, 0, 0, {}, NAN},
		{"a yawed camera looks sideways", {90, 0, 0, 0, 0, 60}, {-90, 0, 90}, 90, 0, {}, 0},
	};
	for (const tcase &c : cases) {
		std::vector<camproj_view> v = views_at(c.cam, c.heads);
		// A view's direction includes the mount's yaw, so a bad head angle is matched by adding
		// the yaw before comparing.
		for (camproj_view &x : v)
			for (double b : c.bad_heads)
				if (camproj_angle_between(x.view_deg, b + c.cam.yaw_deg) < 1e-9)
					x.bad = true;
		// The point lies 5 m out at the case's azimuth. At 20 m up ("above every picture") it is
		// far above any frame at 5 m.
		const double p[3] = {5 * std::cos(c.point_az * M_PI / 180), 5 * std::sin(c.point_az * M_PI / 180),
				     c.point_z};
		int px = -1, py = -1;
		// The result is an index into v, or -1 if no good view sees the point. In "across the
		// wrap, other side", 179 is 21 degrees from -160 but 22 from 157, so -160 wins.
		int got = camproj_choose(v.data(), v.size(), p, camproj_search_limit(c.cam), &px, &py);
		if (std::isnan(c.want_head)) {
			EXPECT_EQ(got, -1) << c.name;
			continue;
		}
		ASSERT_GE(got, 0) << c.name;
		// The chosen view is compared by angle, not by index, so that directions equal across the
		// ±180 wrap still match.
		EXPECT_NEAR(camproj_angle_between(v[static_cast<size_t>(got)].view_deg, c.want_head + c.cam.yaw_deg), 0,
			    1e-9)
			<< c.name;
	}
}

// ---- JPEG -------------------------------------------------------------------

void jpeg_sink(void *ctx, void *data, int size)
{
	// Used as the write callback of stbi_write_jpg_to_func: each chunk the encoder emits is
	// appended to the vector passed as ctx.
	auto *out = static_cast<std::vector<uint8_t> *>(ctx);
	out->insert(out->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

// A solid-colour JPEG of w x h.
std::vector<uint8_t> solid_jpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
	// Three bytes per pixel, in red, green, blue order, row after row.
	std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
	for (size_t i = 0; i < px.size(); i += 3) {
		px[i] = r;
		px[i + 1] = g;
		px[i + 2] = b;
	}
	std::vector<uint8_t> out;
	// Quality 95 keeps a solid colour within a few levels of the original; the decode test allows
	// 6.
	stbi_write_jpg_to_func(jpeg_sink, &out, w, h, 3, px.data(), 95);
	return out;
}

// The picture size sits in the start-of-frame segment: height, then width.
std::vector<uint8_t> with_size(std::vector<uint8_t> j, int w, int h)
{
	// Starts after the 2-byte start-of-image marker and stops while i + 8 is still in range. It
	// patches only the first baseline (C0) or progressive (C2) start-of-frame marker; bytes
	// without either marker come back unchanged.
	for (size_t i = 2; i + 9 < j.size(); i++) {
		// After the marker come two length bytes and one precision byte, so the height sits at
		// i+5..i+6 and the width at i+7..i+8, both big-endian.
		if (j[i] == 0xFF && (j[i + 1] == 0xC0 || j[i + 1] == 0xC2)) {
			j[i + 5] = static_cast<uint8_t>(h >> 8);
			j[i + 6] = static_cast<uint8_t>(h);
			j[i + 7] = static_cast<uint8_t>(w >> 8);
			j[i + 8] = static_cast<uint8_t>(w);
			break;
		}
	}
	return j;
}

TEST(Jpegdec, DecodesAndRefusesWhatItCannotTrust)
{
	const std::vector<uint8_t> good = solid_jpeg(64, 48, 200, 40, 40);
	jpegdec_image img;
	// The good picture must decode at its true size and with its colour nearly kept.
	ASSERT_EQ(jpegdec_decode(good.data(), good.size(), &img), 0);
	EXPECT_EQ(img.w, 64);
	EXPECT_EQ(img.h, 48);
	EXPECT_NEAR(img.rgb[0], 200, 6);
	EXPECT_NEAR(img.rgb[1], 40, 6);

	// Twenty bytes: the start of a JPEG whose header is cut before the picture.
	std::vector<uint8_t> header_only(good.begin(), good.begin() + 20);
	// A PNG signature: a real image format, but not a JPEG.
	std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 0};
	struct tcase {
		const char *name;
		std::vector<uint8_t> bytes;
		int want;
	} cases[] = {
		{"empty", {}, -EINVAL},
		{"not a JPEG", png, -EINVAL},
		{"cut after the header start", header_only, -EINVAL},
		{"a picture too wide", with_size(good, 60000, 48), -EFBIG},
		{"too many pixels", with_size(good, 8000, 8000), -EFBIG},
	};
	for (const tcase &c : cases) {
		int w = 0, h = 0;
		// img still holds the good picture from above, so an empty rgb after each failure shows
		// that a failed decode clears the output.
		EXPECT_EQ(jpegdec_decode(c.bytes.data(), c.bytes.size(), &img), c.want) << c.name;
		EXPECT_TRUE(img.rgb.empty()) << c.name;
		// Size refusals come from the header alone, so jpegdec_info reports the same -EFBIG
		// without decoding. The two cases are a 60000-wide side and a total of 64 million pixels.
		if (c.want == -EFBIG) {
			EXPECT_EQ(jpegdec_info(c.bytes.data(), c.bytes.size(), &w, &h), -EFBIG) << c.name;
		}
	}
}

// ---- PLY --------------------------------------------------------------------

TEST(Plyio, HeaderAndVertexRoundTrip)
{
	// The header for three vertices.
	const std::string h = plyio_header(3);
	EXPECT_EQ(h, "ply\nformat binary_little_endian 1.0\ncomment station scan, colour from the camera\n"
		     "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
		     "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar coloured\n"
		     "property uint attr\nproperty float head_angle\nend_header\n");
	uint64_t n = 0;
	std::string why;
	// On success the result is the header's length in bytes, which is where the vertex data
	// starts, and n is the declared count.
	EXPECT_EQ(plyio_parse_header(reinterpret_cast<const uint8_t *>(h.data()), h.size(), &n, &why),
		  static_cast<long>(h.size()));
	EXPECT_EQ(n, 3u);

	// Per the header, a vertex is three floats, four uchars, a uint and a float: 24 bytes, with
	// attr starting at byte 16.
	plyio_vertex v{1.5f, -2.0f, 0.25f, 10, 20, 30, 1, 0x01020304u, -90.5f}, w{};
	uint8_t b[PLYIO_VERTEX_SIZE];
	plyio_vertex_encode(v, b);
	// 1.5f is 0x3FC00000, so byte 0 is 0x00 and byte 3 is 0x3F.
	EXPECT_EQ(b[0], 0x00); // 1.5f is 0x3FC00000, little-endian
	EXPECT_EQ(b[3], 0x3F);
	// attr 0x01020304 starts at offset 16 with its low byte, 0x04.
	EXPECT_EQ(b[16], 0x04);
	plyio_vertex_decode(b, &w);
	// Decoding the encoded bytes gives back the vertex bit for bit.
	EXPECT_EQ(std::memcmp(&v, &w, sizeof v), 0);
}

TEST(Plyio, ReaderRefusesOtherLayouts)
{
	// Each case changes one thing in a valid one-vertex header.
	const std::string good = plyio_header(1);
	// The from text must occur in the header; otherwise find gives npos and std::string::replace
	// throws.
	auto replace = [&](const std::string &from, const std::string &to) {
		std::string s = good;
		s.replace(s.find(from), from.size(), to);
		return s;
	};
	struct tcase {
		const char *name;
		std::string header;
	} cases[] = {
		{"ascii", replace("binary_little_endian", "ascii")},
		{"big endian", replace("binary_little_endian", "binary_big_endian")},
		{"property missing", replace("property uchar coloured\n", "")},
		{"properties swapped", replace("property float x\nproperty float y", "property float y\nproperty float x")},
		{"count not a number", replace("vertex 1", "vertex -1")},
		{"no end", good.substr(0, good.size() - 11)},
		{"not ply", "plx\n" + good.substr(4)},
	};
	for (const tcase &c : cases) {
		uint64_t n = 0;
		std::string why;
		// Every variant must be refused with -1 rather than read with a different layout.
		EXPECT_EQ(plyio_parse_header(reinterpret_cast<const uint8_t *>(c.header.data()), c.header.size(), &n, &why),
			  -1)
			<< c.name;
		// Every refusal also fills in a reason.
		EXPECT_FALSE(why.empty()) << c.name;
	}
}

// ---- finishing a scan directory ---------------------------------------------

// A scan directory: points in front of and behind the head's zero, frames
// taken looking each way, red ahead and blue behind.
class FinishTest : public ::testing::Test {
protected:
	// points holds records in the order write_points lays them out in points.bin.
	test_dir dir;
	std::vector<scanprod_point> points;

	// Each test starts with an empty frames/ directory; write_frame and write_index rely on it.
	void SetUp() override { std::filesystem::create_directory(dir.file("frames")); }

	void add_point(int x, int y, int z, uint32_t attr, int32_t arcsec = 0)
	{
		points.push_back(scanprod_point{x, y, z, attr, arcsec});
	}
	// extra_bytes of 0x7f are appended after the whole records, so a test can leave a partial
	// record at the end of the file.
	void write_points(size_t extra_bytes = 0)
	{
		std::string s;
		for (const scanprod_point &p : points) {
			uint8_t b[SCANPROD_POINT_SIZE];
			scanprod_point_encode(p, b);
			s.append(reinterpret_cast<char *>(b), sizeof b);
		}
		s.append(extra_bytes, '\x7f');
		ASSERT_TRUE(write_file(dir.file("points.bin"), s));
	}
	void write_frame(const std::string &name, const std::vector<uint8_t> &jpeg)
	{
		ASSERT_TRUE(write_file(dir.file("frames/" + name), std::string(jpeg.begin(), jpeg.end())));
	}
	void write_index(const std::string &text) { ASSERT_TRUE(write_file(dir.file("frames/index.txt"), text)); }

	// Reads scan.ply back with the library's own reader, allowing at most 1000000 vertices. If the
	// file cannot be opened, the failure is recorded and the result is empty.
	std::vector<plyio_vertex> read_ply()
	{
		std::vector<plyio_vertex> v;
		FILE *f = std::fopen(dir.file("scan.ply").c_str(), "rb");
		EXPECT_NE(f, nullptr);
		if (!f)
			return v;
		std::string why;
		EXPECT_EQ(plyio_read(f, 1000000, &v, &why), 0) << why;
		std::fclose(f);
		return v;
	}
};

TEST_F(FinishTest, PointsTakeTheColourOfTheFrameThatSeesThem)
{
	// Head angle zero: the point lies straight ahead, 5 m along x.
	add_point(5000, 0, 0, 40, 0);		// ahead: red frame
	// 648000 arcseconds is 180 degrees, the head angle of the blue frame.
	add_point(-5000, 100, -200, 60, 648000); // behind: blue frame
	add_point(0, 0, -5000, 80);		// straight down: no frame sees it
	// (4330, 2500) is 30 degrees off the axis, inside the 35 degrees that half of the 70 degree
	// field covers.
	add_point(4330, 2500, 0, 90);		// 30 degrees: still in the red picture
	// 7 bytes is less than one 20-byte record, so they do not add a point.
	write_points(7); // a record cut short at the end is no point
	write_frame("000001.jpg", solid_jpeg(64, 48, 220, 30, 30));
	write_frame("000002.jpg", solid_jpeg(64, 48, 30, 30, 220));
	write_frame("000003.jpg", solid_jpeg(64, 48, 30, 220, 30));
	write_frame("000004.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3});
	write_frame("000005.jpg", with_size(solid_jpeg(64, 48, 1, 2, 3), 60000, 60000));
	// Frame 3 has no head angle; 4 and 5 are bad; 6 tries to leave frames/;
	// the last line is not a frame line at all.
	write_index("000001.jpg 2 0 1000\n000002.jpg 2 648000 2000\n000003.jpg 0 324000 3000\n"
		    "000004.jpg 2 10 4000\n000005.jpg 2 20 5000\n../points.bin 2 0 6000\ngarbage\n");

	scanprod_result r{};
	std::string err;
	// With seven index lines, only frames 1 and 2 colour any point, and four lines are counted
	// bad.
	ASSERT_EQ(scanprod_finish(dir.path().c_str(), DEFAULT_CAM, &r, &err), 0) << err;
	// Four points: the trailing 7 bytes are not one.
	EXPECT_EQ(r.points, 4u);
	// Three coloured: the point straight down is seen by no frame.
	EXPECT_EQ(r.coloured, 3u);
	EXPECT_EQ(r.frames, 7u);
	EXPECT_EQ(r.frames_used, 2u);
	EXPECT_EQ(r.frames_bad, 4u);

	std::vector<plyio_vertex> v = read_ply();
	ASSERT_EQ(v.size(), 4u);
	EXPECT_EQ(v[0].coloured, 1);
	EXPECT_GT(v[0].red, 180);
	EXPECT_LT(v[0].blue, 70);
	EXPECT_EQ(v[1].coloured, 1);
	EXPECT_GT(v[1].blue, 180);
	EXPECT_LT(v[1].red, 70);
	// Millimetres become metres (-5000 to -5.0, -200 to -0.2), and 648000 arcseconds becomes 180
	// degrees.
	EXPECT_FLOAT_EQ(v[1].x, -5.0f);
	EXPECT_FLOAT_EQ(v[1].z, -0.2f);
	EXPECT_FLOAT_EQ(v[1].head_deg, 180.0f);
	EXPECT_EQ(v[1].attr, 60u);
	EXPECT_EQ(v[2].coloured, 0);
	// An uncoloured point still gets a fixed grey and is marked coloured = 0.
	EXPECT_EQ(v[2].red, PLYIO_UNCOLOURED_GREY);
	EXPECT_EQ(v[3].coloured, 1);
	EXPECT_GT(v[3].red, 180);

	int w = 0, h = 0, comp = 0;
	// A preview picture is written beside the PLY and must load as an image.
	unsigned char *png = stbi_load(dir.file("preview.png").c_str(), &w, &h, &comp, 3);
	ASSERT_NE(png, nullptr);
	EXPECT_GT(w, 0);
	stbi_image_free(png);
	// After success no .part file remains beside scan.ply.
	EXPECT_FALSE(std::filesystem::exists(dir.file("scan.ply.part")));
}

// The numbers of a block "<Tag ...> n n n ... </Tag>" of an assimp dump.
std::vector<double> dump_block(const std::string &xml, const std::string &tag)
{
	// Empty if the tag is absent. Otherwise the numbers run from after the opening tag's '>' to
	// its closing tag; if no closing tag is found, they run to the end of the text.
	std::vector<double> v;
	size_t at = xml.find("<" + tag + " ");
	if (at == std::string::npos)
		return v;
	at = xml.find('>', at) + 1;
	size_t end = xml.find("</" + tag + ">", at);
	std::istringstream in(xml.substr(at, end - at));
	for (double x; in >> x;)
		v.push_back(x);
	return v;
}

// A point-cloud library of the distribution reads our file: the same
// positions and colours as our own reader, through every property before and
// after them.
TEST_F(FinishTest, AnotherProgramReadsTheFileAlike)
{
	const char *tool = "/usr/bin/assimp";
	// The comparison needs the external tool; without it the test is skipped, not failed.
	if (access(tool, X_OK) != 0)
		GTEST_SKIP() << tool << " is missing: make deps installs assimp-utils";
	add_point(5000, 250, -1500, 40);
	add_point(-4000, -300, 1200, 60, 648000);
	add_point(0, 0, -5000, 80);
	write_points();
	write_frame("000001.jpg", solid_jpeg(64, 48, 220, 30, 30));
	write_frame("000002.jpg", solid_jpeg(64, 48, 30, 30, 220));
	write_index("000001.jpg 2 0 1000\n000002.jpg 2 648000 2000\n");
	std::string err;
	// The result pointer may be null when the counts are not wanted.
	ASSERT_EQ(scanprod_finish(dir.path().c_str(), DEFAULT_CAM, nullptr, &err), 0) << err;
	std::vector<plyio_vertex> ours = read_ply();
	ASSERT_EQ(ours.size(), 3u);

	// Without --raw the tool refuses a mesh of points only ("no faces").
	std::string cmd = std::string(tool) + " dump '" + dir.file("scan.ply") + "' '" + dir.file("dump.xml") +
			  "' --raw >/dev/null 2>&1";
	ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
	std::string xml = read_file(dir.file("dump.xml"));
	std::vector<double> pos = dump_block(xml, "Positions"), col = dump_block(xml, "Colors");
	// Three positions of three numbers each. Colours come as four numbers per vertex, in 0..1,
	// hence the * 255 below.
	ASSERT_EQ(pos.size(), 9u) << xml;
	ASSERT_EQ(col.size(), 12u) << xml;
	for (size_t i = 0; i < ours.size(); i++) {
		EXPECT_NEAR(pos[3 * i], ours[i].x, 1e-5) << i;
		EXPECT_NEAR(pos[3 * i + 1], ours[i].y, 1e-5) << i;
		EXPECT_NEAR(pos[3 * i + 2], ours[i].z, 1e-5) << i;
		EXPECT_NEAR(col[4 * i] * 255.0, ours[i].red, 0.01) << i;
		EXPECT_NEAR(col[4 * i + 1] * 255.0, ours[i].green, 0.01) << i;
		EXPECT_NEAR(col[4 * i + 2] * 255.0, ours[i].blue, 0.01) << i;
	}
	EXPECT_GT(ours[0].red, 180);
	EXPECT_GT(ours[1].blue, 180);
	EXPECT_EQ(ours[2].coloured, 0);
}

TEST_F(FinishTest, WithoutFramesEveryPointStaysUncoloured)
{
	// Removing the directory, not just emptying it, checks that a scan with no frames/ still
	// finishes.
	std::filesystem::remove(dir.file("frames"));
	add_point(5000, 0, 0, 40);
	write_points();
	scanprod_result r{};
	std::string err;
	ASSERT_EQ(scanprod_finish(dir.path().c_str(), DEFAULT_CAM, &r, &err), 0) << err;
	EXPECT_EQ(r.points, 1u);
	EXPECT_EQ(r.coloured, 0u);
	EXPECT_EQ(r.frames, 0u);
	std::vector<plyio_vertex> v = read_ply();
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0].coloured, 0);
}

TEST_F(FinishTest, FailuresLeaveNoOutputAndSayWhy)
{
	std::string err;
	// No points.bin yet: -ENOENT, with the file named in the message.
	EXPECT_EQ(scanprod_finish(dir.path().c_str(), DEFAULT_CAM, nullptr, &err), -ENOENT);
	EXPECT_NE(err.find("points.bin"), std::string::npos) << err;

	write_points();
	scanprod_camera bad = DEFAULT_CAM;
	// A 180 degree field of view is refused with -EINVAL before anything is written: neither
	// scan.ply nor preview.png exists afterwards.
	bad.hfov_deg = 180;
	EXPECT_EQ(scanprod_finish(dir.path().c_str(), bad, nullptr, &err), -EINVAL);
	EXPECT_NE(err.find("field of view"), std::string::npos) << err;
	EXPECT_FALSE(std::filesystem::exists(dir.file("scan.ply")));
	EXPECT_FALSE(std::filesystem::exists(dir.file("preview.png")));

	// An empty scan is still a scan: a valid file of no vertices.
	ASSERT_EQ(scanprod_finish(dir.path().c_str(), DEFAULT_CAM, nullptr, &err), 0) << err;
	EXPECT_TRUE(read_ply().empty());
}

// A frame that reads as a JPEG header but fails to decode is counted once and
// the next best frame colours the point.
TEST(Scancolour, UndecodableFrameFallsBackToTheNextOne)
{
	std::vector<uint8_t> good = solid_jpeg(64, 48, 30, 220, 30);
	std::vector<uint8_t> broken = solid_jpeg(64, 48, 220, 30, 30);
	// The scan names a Huffman table that was never defined: the header
	// reads, the picture cannot.
	for (size_t i = 2; i + 6 < broken.size(); i++)
		if (broken[i] == 0xFF && broken[i + 1] == 0xDA) {
			// i+6 is the first scan component's table-selector byte, after two length bytes, the
			// component count and the component id.
			broken[i + 6] = 0x33;
			break;
		}
	// The frame id passed to the loader indexes this vector: id 0 is broken, id 1 is good.
	std::vector<std::vector<uint8_t>> bytes = {broken, good};
	scancolour_ctx c;
	std::string why;
	// Frame 0 looks at 0 degrees and frame 1 at 20. The point at (5, 0, 0) is nearer frame 0, but
	// frame 1 still sees it within its 35 degree half-field.
	ASSERT_EQ(scancolour_init(&c, DEFAULT_CAM, {{0, 0.0}, {1, 20.0}},
				  [&](uint32_t id, std::vector<uint8_t> *out) {
					  *out = bytes[id];
					  return 0;
				  },
				  &why),
		  0);
	const double p[3] = {5, 0, 0};
	uint8_t rgb[3];
	// Three lookups of the same point. The broken frame is counted bad once and not tried again,
	// so each lookup lands on the good frame.
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(scancolour_point(&c, p, rgb));
		EXPECT_GT(rgb[1], 180);
	}
	EXPECT_EQ(c.frames_bad, 1u);
	EXPECT_EQ(c.decodes, 2u); // the good frame once, then from the cache
	EXPECT_EQ(scancolour_frames_used(&c), 1u);
}

} // namespace
