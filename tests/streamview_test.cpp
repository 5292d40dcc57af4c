// streamview: head speed, log lines, the writer's files, and the program run
// against a tiny stream server that sends packets built with the stream encoder.
#include "camfile.h"
#include "encspeed.h"
#include "streamrx.h"
#include "writer.h"

#include "sercmd/sercmd.h"
#include "simrun.h"
#include "stream/compbuf.h"
#include "stream/pkt_build.h"
#include "testnet.h"
#include "testpkt.h"
#include "testproc.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <zstd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Packets

bytes join(std::initializer_list<bytes> parts)
{
	// Appends each part in argument order into one buffer, so a list of packets becomes one wire
	// stream as if they had been sent back to back.
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// The timestamp is fixed at 1000 us. An empty result still returns, but it is flagged so a build
// failure is not mistaken for a reader failure later on.
bytes pts_packet(int32_t arcsec, uint32_t scan, uint16_t segm, const std::vector<pts_point> &pts)
{
	pts_hdr h;
	h.ts_us = 1000;
	h.arcsec = arcsec;
	h.scan = scan;
	h.segm = segm;
	bytes out = testpkt_pts(h, pts);
	EXPECT_FALSE(out.empty());
	return out;
}

// A one-point PTS packet whose line is easy to tell apart: x is `tag` mm.
bytes tagged_pts(int tag)
{
	// Uses heading 0, scan 1 and segment 1. The writer prints x divided by 1000, so tag 42 becomes
	// the line tag_line(42) with 0.042 in the x column.
	return pts_packet(0, 1, 1, {{tag, 0, 0, 0}});
}

bytes ldr_packet(uint16_t segm)
{
	ldr_hdr h;
	h.segm = segm;
	// Segment is the only header field set. The LDR sequence checks in the writer look only at
	// segments, so the two fixed points never matter here.
	bytes out = testpkt_ldr(h, {{1000, 1}, {2000, 2}});
	EXPECT_FALSE(out.empty());
	return out;
}

// zero_msteps 12345 is logged as zero=12.3450 and step_real_us as real=1700000000.123456. The log
// lines in the tests below depend on these two values.
bytes enc_packet(uint32_t pos, uint64_t mono_us, uint32_t spr = 36000)
{
	enc_payload e;
	e.steps_per_revolution = spr;
	e.zero_msteps = 12345;
	e.pos = pos;
	e.step_real_us = 1700000000123456;
	e.step_mono_us = mono_us;
	// Sized exactly PKT_ENC_SIZE, because pkt_build_enc writes the whole packet into one buffer.
	// The split-packet test uses the same size to find where the ENC packet starts.
	bytes out(PKT_ENC_SIZE);
	pkt_build_enc(&e, out.data());
	return out;
}

bytes img_packet(const bytes &jpeg, uint16_t w = 16, uint16_t h = 8)
{
	img_hdr ih;
	ih.width = w;
	ih.height = h;
	uint8_t hdr[PKT_HDR_SIZE], sub[IMG_HDR_SIZE];
	// Header and sub-header come out as separate arrays and the JPEG bytes follow them unchanged.
	// A 0 return is expected for a well-formed image. The logged len is 32 + JPEG size, so the
	// sub-header takes 32 bytes.
	EXPECT_EQ(pkt_build_img(&ih, jpeg.data(), static_cast<uint32_t>(jpeg.size()), hdr, sub), 0);
	return join({bytes(hdr, hdr + PKT_HDR_SIZE), bytes(sub, sub + IMG_HDR_SIZE), jpeg});
}

// Any payload under a header with a correct CRC.
bytes raw_packet(uint8_t type, uint8_t msg, const bytes &payload)
{
	uint8_t hdr[PKT_HDR_SIZE];
	// The payload goes out exactly as given, under a header with a matching CRC. Whether it is
	// decompressed depends on the type. Here 0x82 and 0x81 carry zstd payloads, while 0x01 carries
	// plain ones such as the unsupported 'X' packet.
	pkt_build_hdr(type, msg, payload.data(), static_cast<uint32_t>(payload.size()), hdr);
	return join({bytes(hdr, hdr + PKT_HDR_SIZE), payload});
}

bytes zstd_of(const bytes &plain)
{
	// ZSTD_compressBound gives the worst-case size, so one call always fits. Level -1 is a fast
	// negative level, and the buffer is then cut down to the real frame length.
	bytes out(ZSTD_compressBound(plain.size()));
	size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), -1);
	EXPECT_FALSE(ZSTD_isError(n));
	out.resize(n);
	return out;
}

bytes test_jpeg(int w = 16, int h = 8)
{
	// A flat grey image (every channel 0x80) gives a small valid JPEG. The callback appends each
	// chunk stb hands over into out, and 90 is the quality.
	std::vector<uint8_t> rgb(static_cast<size_t>(w * h * 3), 0x80);
	bytes out;
	stbi_write_jpg_to_func(
		[](void *ctx, void *data, int size) {
			auto *o = static_cast<bytes *>(ctx);
			o->insert(o->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
		},
		&out, w, h, 3, rgb.data(), 90);
	return out;
}

std::string as_text(const bytes &b)
{
	return std::string(b.begin(), b.end());
}

// ---------------------------------------------------------------------------
// Head speed

TEST(StreamviewSpeed, SmoothedRateBetweenEncPackets)
{
	// Each case feeds a fresh encspeed and checks the value printed after each packet. The numbers
	// fit a smoothing of one fifth. First 0.2 * 1000 = 200, then 200 + 0.2 * (1000 - 200) = 360.
	// Crossing the zero, 500 to 35500 counts as -1000 steps, which gives -200. In the wrap case
	// the low 32 bits go from 4294962296 to 5000, a wrapping difference of 10000 us.
	const uint32_t spr = 36000;
	struct step {
		uint32_t pos;
		uint64_t mono;
		double printed;
	};
	struct {
		const char *name;
		std::vector<step> steps;
	} cases[] = {
		// spr/36 steps (10 degrees) in 10 ms: 1000 deg/s raw; the first only sets the reference.
		{"10 degrees in 10 ms", {{0, 5000000, 0}, {1000, 5010000, 200}, {2000, 5020000, 360}}},
		{"no step time leaves the state", {{0, 5000000, 0}, {9000, 0, 0}, {1000, 5010000, 200}}},
		{"crossing the zero backwards", {{500, 5000000, 0}, {35500, 5010000, -200}}},
		{"crossing the zero forwards", {{35500, 5000000, 0}, {500, 5010000, 200}}},
		{"time going back gives 0", {{0, 5010000, 0}, {1000, 5000000, 0}}},
		{"same time gives 0", {{0, 5000000, 0}, {1000, 5000000, 0}}},
		// Only the low 32 bits of the times count, as a wrapping difference.
		{"32-bit wrap of the time", {{0, 0xFFFFFFFFull - 4999, 0}, {1000, 0x100000000ull + 5000, 200}}},
	};
	for (const auto &c : cases) {
		// A new state per case, so each case's first packet only sets the reference.
		encspeed s;
		for (size_t i = 0; i < c.steps.size(); i++) {
			enc_payload e;
			e.steps_per_revolution = spr;
			e.pos = c.steps[i].pos;
			e.step_mono_us = c.steps[i].mono;
			EXPECT_NEAR(encspeed_update(&s, e), c.steps[i].printed, 1e-9) << c.name << " step " << i;
		}
	}
}

TEST(StreamviewSpeed, ZeroStepsPerRevolutionKeepsTheSpeedFinite)
{
	encspeed s;
	enc_payload e;
	e.steps_per_revolution = 0;
	e.pos = 10;
	e.step_mono_us = 1000000;
	// With 0 steps per revolution the rate must come out as 0, not infinity or NaN. The packet
	// still becomes the reference: the next update measures 1000 steps in 10 ms against it and
	// smooths up from 0 to 200.
	encspeed_update(&s, e);
	e.pos = 20;
	e.step_mono_us = 1010000;
	EXPECT_EQ(encspeed_update(&s, e), 0);
	e.steps_per_revolution = 36000;
	e.pos = 1020;
	e.step_mono_us = 1020000;
	EXPECT_NEAR(encspeed_update(&s, e), 200, 1e-9) << "later packets still count";
}

// ---------------------------------------------------------------------------
// Receiver: what each reader event prints and hands on

struct memfile {
	// open_memstream grows buf as the stream is written and updates buf and len on flush. That is
	// why text() flushes first, and why the destructor closes the stream before freeing the
	// buffer.
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	~memfile()
	{
		if (f)
			fclose(f);
		free(buf);
	}
	std::string text()
	{
		fflush(f);
		return std::string(buf, len);
	}
};

// Feeds a byte stream to a reader and logs every event as streamview does.
struct rx_run {
	// A fresh reader per run, so no bytes left over from one case reach the next. out and err
	// collect the stdout and stderr lines that streamrx_event writes.
	memfile out, err;
	svqueue queue;
	encspeed speed;
	std::vector<int> msgs; // letters handed to the writer
	pkt_reader_ptr rd{pkt_reader_create(PKT_READER_CAP)};

	void feed(const bytes &b)
	{
		// pkt_reader_feed returns how many bytes it took, which can be fewer than offered once its
		// buffer is full. Events are drained after every feed so the buffer frees up and the loop
		// can go on. Only after all bytes are in does the queue get emptied into msgs.
		size_t off = 0;
		while (off < b.size()) {
			off += pkt_reader_feed(rd.get(), b.data() + off, b.size() - off);
			pkt_event ev;
			while (pkt_reader_next(rd.get(), &ev))
				streamrx_event(ev, &speed, out.f, err.f, &queue);
		}
		while (pkt_node *n = svqueue_pop(&queue)) {
			msgs.push_back(n->msg);
			pkt_node_free(n);
		}
	}
};

TEST(StreamviewReceive, LogLinesPerPacket)
{
	// len in the PTS lines is the decompressed payload size: 24 + 16 per point, so 56 for two
	// points, 40 for one and 24 for none. A width of 40000 read as signed 16 bits is 40000 - 65536
	// = -25536. msg=88 is 'X' in decimal.
	bytes jpeg = test_jpeg();
	bytes ldr = ldr_packet(1);
	bytes pts = pts_packet(324000, 7, 3, {{1000, -2000, 0, 5}, {1, 2, 3, 4}});
	bytes enc = enc_packet(9000, 2000000);
	bytes img = img_packet(jpeg, 3840, 2160);
	struct {
		const char *name;
		bytes stream;
		std::string out, err;
		std::vector<int> msgs;
	} cases[] = {
		{"PTS", pts, "PTS packet len=56 scan=7 segm=3 pts=2\n", "", {'P'}},
		{"LDR is silent", ldr, "", "", {'L'}},
		// Width and height are shown as signed 16-bit values.
		{"IMG", img, "IMG packet len=" + std::to_string(32 + jpeg.size()) + " frame=3840x2160\n", "", {'V'}},
		{"IMG with a width over 32767", img_packet(jpeg, 40000, 5),
		 "IMG packet len=" + std::to_string(32 + jpeg.size()) + " frame=-25536x5\n", "", {'V'}},
		{"ENC", enc,
		 "ENC packet len=40 pos=9000/36000 zero=12.3450 mono=2.000000 real=1700000000.123456 spd=0.0000 dps\n", "",
		 {'E'}},
		{"unsupported letter is logged and still handed on", raw_packet(0x01, 'X', {1, 2, 3}), "",
		 "Unsupported packet len=3 type=1 msg=88\n", {'X'}},
		{"two packets in one piece", join({pts, ldr}), "PTS packet len=56 scan=7 segm=3 pts=2\n", "", {'P', 'L'}},
		// A PTS payload too short for its header is still logged (the writer drops it).
		{"short PTS payload", raw_packet(0x82, 'P', zstd_of({1, 2, 3})), "PTS packet len=3 scan=0 segm=0 pts=0\n",
		 "", {'P'}},
	};
	for (auto &c : cases) {
		rx_run r;
		r.feed(c.stream);
		EXPECT_EQ(r.out.text(), c.out) << c.name;
		EXPECT_EQ(r.err.text(), c.err) << c.name;
		EXPECT_EQ(r.msgs, c.msgs) << c.name;
	}
}

TEST(StreamviewReceive, DamagedStreamCostsOnlyTheDamage)
{
	// Flipping one payload byte breaks only the CRC. The sent CRC is read little-endian from
	// header bytes 6 and 7, and recomputed over everything after the 12 header bytes. The expected
	// error line prints type and msg in hex (82, and 50 for 'P').
	const bytes good = tagged_pts(1);
	bytes bad_crc = tagged_pts(2);
	bad_crc[PKT_HDR_SIZE + 5] ^= 0x40;
	const uint16_t sent_crc = static_cast<uint16_t>(bad_crc[6] | bad_crc[7] << 8);
	const uint16_t calc_crc = pkt_crc(bad_crc.data() + PKT_HDR_SIZE, static_cast<uint32_t>(bad_crc.size() - 12));
	char crc_line[128];
	snprintf(crc_line, sizeof crc_line, "Packet type=82 msg=50 crc check failed, expect 0x%04x but 0x%04x\n",
		 sent_crc, calc_crc);

	// The first 8 bytes of the frame are kept, so it is still taken for a zstd frame, and the rest
	// is scrambled so decoding fails. Only the "Decompression error: " prefix is compared, because
	// the rest comes from zstd.
	bytes broken_frame = zstd_of(bytes(3000, 7));
	for (size_t i = 8; i < broken_frame.size(); i++)
		broken_frame[i] ^= 0x5A;
	// A header claiming more than the buffer can ever hold, even where
	// 12 + len wraps in 32 bits.
	bytes oversize = raw_packet(0x82, 'P', {});
	// The length bytes 8 to 11, read little-endian, give 0xFFFFFFF8 = 4294967288. 12 + len wraps
	// to 4 in 32 bits, so a check done in 32 bits would let this packet through.
	oversize[8] = 0xF8, oversize[9] = 0xFF, oversize[10] = 0xFF, oversize[11] = 0xFF;

	struct {
		const char *name;
		bytes stream;
		std::string err;
		int sync_lines;
	} cases[] = {
		{"garbage before a packet", join({bytes{1, 2, 3, 0xCA, 5}, good}), "", 5},
		{"crc mismatch", join({bad_crc, good}), crc_line, 0},
		{"not a zstd frame", join({raw_packet(0x82, 'P', {'h', 'e', 'l', 'l', 'o'}), good}),
		 "Not zstd frame paylaod or corrupted data\n", 0},
		{"empty compressed payload", join({raw_packet(0x82, 'P', {}), good}),
		 "Not zstd frame paylaod or corrupted data\n", 0},
		{"frame declares more than a packet holds", join({raw_packet(0x82, 'P', zstd_of(bytes(600000, 0))), good}),
		 "Decompression error: Frame requires too much memory for decoding\n", 0},
		{"undecodable frame", join({raw_packet(0x82, 'P', broken_frame), good}), "Decompression error: ", 0},
		// The sync is dropped and the remaining 11 header bytes skipped.
		{"len beyond the buffer", join({oversize, good}),
		 "Packet type=82 msg=50 len=4294967288 never fits the receive buffer, resync\n", 11},
	};
	// Every case ends with the same one-point packet. The damage before it must cost nothing more
	// than its own bytes: exactly one PTS line, one letter handed on, and one sync line per
	// skipped byte (5 for the 5 garbage bytes).
	for (auto &c : cases) {
		rx_run r;
		r.feed(c.stream);
		EXPECT_EQ(r.err.text().substr(0, c.err.size()), c.err) << c.name;
		std::string expect_out;
		for (int i = 0; i < c.sync_lines; i++)
			expect_out += "sync header match failed\n";
		expect_out += "PTS packet len=40 scan=1 segm=1 pts=1\n";
		EXPECT_EQ(r.out.text(), expect_out) << c.name;
		EXPECT_EQ(r.msgs, std::vector<int>{'P'}) << c.name << ": only the good packet is handed on";
	}
}

TEST(StreamviewReceive, SplitPacketIsTakenWhenItsLastByteArrives)
{
	// The bytes arrive one at a time. No letter is handed on before the PTS packet's last byte,
	// one until the ENC packet's last byte, and two after that. For example, at i + 1 == p.size()
	// - PKT_ENC_SIZE the PTS packet is complete and the count becomes 1.
	rx_run r;
	const bytes p = join({tagged_pts(1), enc_packet(1, 1)});
	for (size_t i = 0; i < p.size(); i++) {
		r.feed({p[i]});
		EXPECT_EQ(r.msgs.size(), i + 1 < p.size() - PKT_ENC_SIZE ? 0u : i + 1 < p.size() ? 1u : 2u) << i;
	}
	EXPECT_EQ(r.err.text(), "");
}

// ---------------------------------------------------------------------------
// Writer

struct writer_fixture {
	// All paths sit in a per-test directory. The writer points at fields of this fixture, which
	// are declared before w, so they live as long as it does.
	test_dir dir;
	memfile log, err;
	svqueue queue;
	std::atomic<int> stop{0};
	svwriter w;
	std::string out_path = dir.file("output.txt");
	std::string cam = dir.file("watched.jpg");
	std::string tmp = dir.file(".tmp.jpg");

	explicit writer_fixture(const char *out = nullptr)
	{
		// Passing a path such as /dev/full replaces output.txt as the writer's output. output()
		// still reads out_path.
		w.out = fopen(out ? out : out_path.c_str(), "w");
		w.queue = &queue;
		w.stop = &stop;
		w.cam_temp = tmp.c_str();
		w.cam_path = cam.c_str();
		w.log = log.f;
		w.err = err.f;
	}
	~writer_fixture()
	{
		if (w.out)
			fclose(w.out);
	}
	// Hands one packet, as it arrived on the wire, through reader and writer.
	void handle(const bytes &packet)
	{
		// A throwaway reader for a single complete packet. The fixture, not svwriter_handle, frees
		// the node afterwards.
		pkt_reader_ptr rd(pkt_reader_create(PKT_READER_CAP));
		pkt_reader_feed(rd.get(), packet.data(), packet.size());
		pkt_event ev;
		ASSERT_EQ(pkt_reader_next(rd.get(), &ev), 1);
		ASSERT_EQ(ev.type, PKT_EV_PACKET);
		pkt_node *n = pkt_node_create(ev.payload, ev.payload_len, ev.hdr.msg);
		svwriter_handle(&w, n);
		pkt_node_free(n);
	}
	std::string output()
	{
		fflush(w.out);
		return read_file(out_path);
	}
};

TEST(StreamviewWriter, PointLines)
{
	writer_fixture f;
	// Heading is arcsec / 3600 with four decimals: 324000 gives 90.0000 and 1 gives 0.0003.
	// Coordinates are mm / 1000 with three decimals, and the last column is unsigned, so
	// 4294967295 prints as it is. The -1800 packet has no points and adds no line.
	f.handle(pts_packet(324000, 7, 3, {{1000, -2000, 0, 5}, {-1, 123456, -7, 4294967295u}}));
	f.handle(pts_packet(-1800, 12345, 21, {}));
	f.handle(pts_packet(1, 0, 0, {{0, 0, 0, 0}}));
	EXPECT_EQ(f.output(), "90.0000     7  3   0\t1.000\t-2.000\t0.000\t5\n"
			      "90.0000     7  3   1\t-0.001\t123.456\t-0.007\t4294967295\n"
			      "0.0003     0  0   0\t0.000\t0.000\t0.000\t0\n");
	EXPECT_EQ(f.err.text(), "");
	EXPECT_FALSE(f.w.failed);
}

TEST(StreamviewWriter, SubHeadersThatDisagreeWithThePayloadAreDropped)
{
	writer_fixture f;
	// One point's worth of bytes after the header, but byte 22 claims 200 points. The IMG
	// sub-header's last four bytes are all set to 0xFF, and LDR byte 46 is set to 3. Each packet
	// must be dropped with one error line, leaving no output and no image file.
	bytes pts_plain(PTS_HDR_SIZE + 16, 0);
	pts_plain[22] = 200; // claims 200 points, holds one
	bytes img_plain(IMG_HDR_SIZE + 10, 0);
	img_plain[28] = 0xFF, img_plain[29] = 0xFF, img_plain[30] = 0xFF, img_plain[31] = 0xFF;
	bytes ldr_plain(LDR_HDR_SIZE, 0);
	ldr_plain[46] = 3;

	f.handle(raw_packet(0x82, 'P', zstd_of(pts_plain)));
	f.handle(raw_packet(0x82, 'P', zstd_of({1, 2, 3})));
	f.handle(raw_packet(0x01, 'V', img_plain));
	f.handle(raw_packet(0x01, 'V', bytes(5, 0)));
	f.handle(raw_packet(0x81, 'L', zstd_of(ldr_plain)));
	EXPECT_EQ(f.err.text(), "Invalid PTS packet len=40, dropped\n"
				"Invalid PTS packet len=3, dropped\n"
				"Invalid IMG packet len=42, dropped\n"
				"Invalid IMG packet len=5, dropped\n"
				"Invalid LDR packet len=48, dropped\n");
	EXPECT_EQ(f.output(), "");
	EXPECT_FALSE(std::filesystem::exists(f.cam));
}

TEST(StreamviewWriter, LdrSequence)
{
	struct {
		const char *name;
		std::vector<uint16_t> segms;
		int errors;
	} cases[] = {
		{"whole scans in order", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 0, 1}, 0},
		{"first packet 0 (1 expected)", {0}, 1},
		{"jump from 5 to 7", {1, 2, 3, 4, 5, 7, 8}, 1},
		{"repeat", {1, 1, 2}, 1},
		// The next index after one beyond the scan is taken modulo 22.
		{"beyond the scan", {1, 30, 9, 10}, 1},
	};
	for (const auto &c : cases) {
		writer_fixture f;
		for (uint16_t s : c.segms)
			f.handle(ldr_packet(s));
		std::string err = f.err.text();
		int n = 0;
		for (size_t at = err.find(" Error: detect unorderd ldr packet\n"); at != std::string::npos;
		     at = err.find(" Error: detect unorderd ldr packet\n", at + 1))
			n++;
		EXPECT_EQ(n, c.errors) << c.name << ": " << err;
		EXPECT_EQ(f.output(), "") << c.name;
	}
}

TEST(StreamviewWriter, WatchedImageReplacedWholeOrLeftAlone)
{
	writer_fixture f;
	const bytes first = test_jpeg(16, 8), second = test_jpeg(32, 16);
	// The image goes to the temporary name first and is then renamed, so the watched file is
	// always a whole JPEG and the temporary name is gone afterwards.
	f.handle(img_packet(first));
	EXPECT_EQ(read_file(f.cam), as_text(first));
	EXPECT_FALSE(std::filesystem::exists(f.tmp));

	f.handle(img_packet(bytes(600, 0)));
	EXPECT_EQ(f.err.text(), "Invalid jpeg data\n");
	EXPECT_EQ(read_file(f.cam), as_text(first)) << "an invalid image leaves the previous one";

	// A link planted at the temporary name is replaced, never followed.
	const std::string victim = f.dir.file("victim");
	ASSERT_TRUE(write_file(victim, "keep"));
	// A symlink sits at the temporary name. The write must replace the link itself, so the file it
	// points to keeps "keep".
	ASSERT_EQ(symlink(victim.c_str(), f.tmp.c_str()), 0);
	f.handle(img_packet(second));
	EXPECT_EQ(read_file(victim), "keep");
	EXPECT_EQ(read_file(f.cam), as_text(second));
	EXPECT_FALSE(f.w.failed);
}

TEST(StreamviewWriter, FailedImageWriteLeavesTheWatchedFileAndFails)
{
	writer_fixture f;
	const bytes first = test_jpeg(16, 8), big = test_jpeg(256, 256);
	f.handle(img_packet(first));
	ASSERT_EQ(read_file(f.cam), as_text(first));

	// The file size limit makes the write itself fail half-way.
	struct rlimit old;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
	struct rlimit small = old;
	// Half the large image's size makes the write fail part way. SIGXFSZ is ignored so the write
	// returns EFBIG instead of killing the test process. The limit and the handler are restored
	// before any assertion can leave the test early.
	small.rlim_cur = big.size() / 2;
	auto old_handler = signal(SIGXFSZ, SIG_IGN);
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
	// Two failing images, yet only one error line is expected. The temporary file must be removed
	// and the failed flag set.
	f.handle(img_packet(big));
	f.handle(img_packet(big));
	setrlimit(RLIMIT_FSIZE, &old);
	signal(SIGXFSZ, old_handler);

	EXPECT_EQ(read_file(f.cam), as_text(first)) << "the failed image must not replace the watched one";
	EXPECT_FALSE(std::filesystem::exists(f.tmp));
	EXPECT_EQ(f.err.text(), "write " + f.tmp + ": File too large\n") << "reported once";
	EXPECT_TRUE(f.w.failed);

	// A directory in the way cannot be written either.
	writer_fixture g;
	// A directory at the temporary name cannot be opened as a file, so no watched image appears.
	ASSERT_EQ(mkdir(g.tmp.c_str(), 0755), 0);
	g.handle(img_packet(first));
	EXPECT_FALSE(std::filesystem::exists(g.cam));
	EXPECT_TRUE(g.w.failed);
	EXPECT_NE(g.err.text(), "");
}

TEST(StreamviewWriter, OutputWriteErrorReportedOnce)
{
	writer_fixture f("/dev/full");
	ASSERT_NE(f.w.out, nullptr);
	// 400 points in each of 5 packets produce enough lines that writes really reach /dev/full and
	// fail with ENOSPC. Even so, only one error line is expected.
	std::vector<pts_point> many(400, pts_point{1000, 1000, 1000, 1});
	for (int i = 0; i < 5; i++)
		f.handle(pts_packet(0, 1, 1, many));
	EXPECT_EQ(f.err.text(), "write output.txt: No space left on device\n");
	EXPECT_TRUE(f.w.failed);
}

TEST(StreamviewWriter, ThreadDrainsTheQueueBeforeItEnds)
{
	writer_fixture f;
	// 50 empty 'E' nodes are queued ahead of one real PTS node, and stop is set before the thread
	// function runs. It runs here on the calling thread and must still take every node, leaving
	// both count and bytes at 0, before it returns.
	for (int i = 0; i < 50; i++) {
		pkt_node *n = pkt_node_create(nullptr, 0, 'E');
		ASSERT_NE(n, nullptr);
		svqueue_push(&f.queue, n);
	}
	bytes one = pts_packet(0, 1, 1, {{1, 2, 3, 4}});
	pkt_reader_ptr rd(pkt_reader_create(PKT_READER_CAP));
	pkt_reader_feed(rd.get(), one.data(), one.size());
	pkt_event ev;
	ASSERT_EQ(pkt_reader_next(rd.get(), &ev), 1);
	svqueue_push(&f.queue, pkt_node_create(ev.payload, ev.payload_len, 'P'));
	// The queue counts payload bytes as well as nodes. The drain must bring this back to 0.
	EXPECT_GT(f.queue.bytes.load(), 0u);
	f.stop = 1;
	thread_func_write(&f.w);
	EXPECT_EQ(f.queue.list.count.load(), 0);
	EXPECT_EQ(f.queue.bytes.load(), 0u);
	EXPECT_EQ(f.output(), "0.0000     1  1   0\t0.001\t0.002\t0.003\t4\n");
	EXPECT_EQ(f.log.text(), "Enter write thread\nwrite thread finished, exit\n");
}

TEST(StreamviewWriter, PlaceholderImage)
{
	const std::string ppm = camfile_black_ppm(100, 100);
	// The header "P6\n100 100\n255\n" is 15 bytes, followed by 100 * 100 * 3 = 30000 zero bytes of
	// black pixels.
	EXPECT_EQ(ppm.substr(0, 15), "P6\n100 100\n255\n");
	EXPECT_EQ(ppm.size(), 15u + 30000u);
	EXPECT_EQ(ppm.find_first_not_of('\0', 15), std::string::npos);
}

// ---------------------------------------------------------------------------
// The program against a stream server

// A loopback TCP server for one client at a time.
class stream_server {
public:
	explicit stream_server(int port, int backlog = 4) : port_(port) { listen_on(backlog); }
	~stream_server()
	{
		close_client();
		close_listener();
	}
	bool listening() const { return lfd_ >= 0; }
	void listen_on(int backlog = 4)
	{
		// SO_REUSEADDR lets a new server bind the same port right after an earlier one closed, as
		// the reconnect test needs. A bind or listen failure leaves lfd_ at -1, and listening()
		// reports that.
		lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		int one = 1;
		setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(port_));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd_, backlog) != 0) {
			close(lfd_);
			lfd_ = -1;
		}
	}
	bool accept_client(int timeout_ms = 5000)
	{
		// Polling with a timeout keeps a program that never connects from blocking the test
		// forever.
		struct pollfd p = {lfd_, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) <= 0)
			return false;
		cfd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
		return cfd_ >= 0;
	}
	bool send_bytes(const bytes &b)
	{
		size_t off = 0;
		while (off < b.size()) {
			// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. The loop
			// goes on sending until a short send has sent everything.
			ssize_t n = send(cfd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
			if (n <= 0)
				return false;
			off += static_cast<size_t>(n);
		}
		return true;
	}
	void close_client()
	{
		if (cfd_ >= 0)
			close(cfd_);
		cfd_ = -1;
	}
	void close_listener()
	{
		if (lfd_ >= 0)
			close(lfd_);
		lfd_ = -1;
	}

private:
	int port_;
	int lfd_ = -1, cfd_ = -1;
};

std::string tag_line(int tag)
{
	char line[80];
	// The writer's line for tagged_pts(tag): heading 0, scan 1, segment 1, index 0, x = tag / 1000
	// mm, with the other fields zero.
	snprintf(line, sizeof line, "0.0000     1  1   0\t%.3lf\t0.000\t0.000\t0\n", tag * 0.001);
	return line;
}

class StreamviewRun : public ::testing::Test {
protected:
	bool start(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
	{
		// The program runs with the test directory as its working directory, so its relative
		// output.txt lands there for output() to read.
		std::vector<std::string> argv = {bin_path("streamview")};
		argv.insert(argv.end(), args.begin(), args.end());
		return proc_.start(argv, env, dir_.path(), "streamview", dir_.path());
	}
	// SIGINT, then the orderly exit; returns the exit status.
	int stop()
	{
		proc_.signal(SIGINT);
		return proc_.wait_exit(20000);
	}
	std::string output() { return read_file(dir_.file("output.txt")); }

	test_dir dir_;
	test_proc proc_;
};

TEST_F(StreamviewRun, PointsLogAndOrderlyExit)
{
	const int port = free_tcp_port();
	stream_server srv(port);
	ASSERT_TRUE(srv.listening());
	ASSERT_TRUE(start({"127.0.0.1", std::to_string(port)}));
	ASSERT_TRUE(srv.accept_client());
	// Waits for the third packet's log line before stopping, so all three packets have been read.
	// The zero-point packet logs a line but writes none, so the output has two lines.
	ASSERT_TRUE(proc_.wait_for("client connected\n", 5000));
	ASSERT_TRUE(srv.send_bytes(join({pts_packet(324000, 7, 3, {{1000, -2000, 0, 5}}), pts_packet(0, 8, 0, {}),
					 tagged_pts(42)})));
	ASSERT_TRUE(proc_.wait_for("PTS packet len=40 scan=1 segm=1 pts=1\n", 5000));
	ASSERT_EQ(stop(), 0) << proc_.err();

	EXPECT_EQ(output(), "90.0000     7  3   0\t1.000\t-2.000\t0.000\t5\n" + tag_line(42));
	const std::string out = proc_.out();
	const std::string head = "Open file 'output.txt' for storage points\nHost='127.0.0.1' Port=" +
				 std::to_string(port) + "\n";
	EXPECT_EQ(out.substr(0, head.size()), head);
	// Order between the main loop and the writer thread is not fixed, so these lines are only
	// checked for presence. The head and the final "Exit" line have fixed places. SIGINT is signal
	// 2.
	for (const char *line : {" Enter main loop\n", "Enter write thread\n", "client connected\n",
				 "PTS packet len=40 scan=7 segm=3 pts=1\n", "PTS packet len=24 scan=8 segm=0 pts=0\n",
				 "received signal '2'\n", "Exit main loop\nWait write thread...\n",
				 "write thread finished, exit\n"})
		EXPECT_NE(out.find(line), std::string::npos) << line;
	EXPECT_EQ(out.substr(out.size() - 5), "Exit\n");
	EXPECT_EQ(proc_.err(), "");
}

TEST_F(StreamviewRun, DamagedStreamSplitAndJoinedPackets)
{
	const int port = free_tcp_port();
	stream_server srv(port);
	ASSERT_TRUE(start({"127.0.0.1", std::to_string(port)}));
	ASSERT_TRUE(srv.accept_client());

	bytes bad_crc = tagged_pts(99);
	bad_crc.back() ^= 1;
	bytes oversize = raw_packet(0x82, 'P', {});
	// Read little-endian this is 1048565, so 12 + len = 1 MiB + 1. Like the unit case, it costs
	// the dropped sync plus 11 skipped header bytes.
	oversize[8] = 0xF5, oversize[9] = 0xFF, oversize[10] = 0x0F, oversize[11] = 0; // 1 MiB - 11
	// Starts in the middle of a packet, then damage of every kind between good packets.
	const bytes p1 = tagged_pts(1);
	// Starting 5 bytes into p1 means each of its remaining bytes is skipped with its own sync
	// line. The CRC failure, the oversized frame and the oversized header each lose only their own
	// packet, so tags 2 to 8 all reach the output.
	ASSERT_TRUE(srv.send_bytes(join({bytes(p1.begin() + 5, p1.end()), tagged_pts(2), bad_crc, tagged_pts(3),
					 raw_packet(0x82, 'P', zstd_of(bytes(600000, 0))), tagged_pts(4), oversize,
					 tagged_pts(5)})));
	// One packet a byte at a time, then two in one piece.
	const bytes p6 = tagged_pts(6);
	for (uint8_t b : p6) {
		// The 2 ms gaps make the program see this packet in many small reads.
		ASSERT_TRUE(srv.send_bytes({b}));
		test_sleep_ms(2);
	}
	ASSERT_TRUE(srv.send_bytes(join({tagged_pts(7), tagged_pts(8)})));
	ASSERT_TRUE(wait_until([&] { return proc_.count("PTS packet") == 7; }, 5000)) << proc_.out();
	ASSERT_EQ(stop(), 0);

	EXPECT_EQ(output(), tag_line(2) + tag_line(3) + tag_line(4) + tag_line(5) + tag_line(6) + tag_line(7) +
				    tag_line(8));
	EXPECT_EQ(proc_.count("sync header match failed\n"), static_cast<int>(p1.size() - 5) + 11);
	EXPECT_EQ(proc_.count("crc check failed", true), 1);
	EXPECT_EQ(proc_.count("Decompression error: Frame requires too much memory for decoding\n", true), 1);
	EXPECT_EQ(proc_.count("never fits the receive buffer, resync\n", true), 1);
}

TEST_F(StreamviewRun, EncSpeedAndLdrSequence)
{
	const int port = free_tcp_port();
	stream_server srv(port);
	ASSERT_TRUE(start({"127.0.0.1", std::to_string(port)}));
	ASSERT_TRUE(srv.accept_client());
	// 1000 steps in 10 ms smooth to 200, as in the speed test. LDR 1, 2, 4, 5 gives one error at
	// the jump from 2 to 4. The writer does not put LDR packets in output.txt, so the output stays
	// empty.
	ASSERT_TRUE(srv.send_bytes(join({enc_packet(0, 3000000), enc_packet(1000, 3010000), ldr_packet(1),
					 ldr_packet(2), ldr_packet(4), ldr_packet(5)})));
	ASSERT_TRUE(proc_.wait_for("spd=200.0000 dps\n", 5000)) << proc_.out();
	ASSERT_TRUE(proc_.wait_for("Error: detect unorderd ldr packet\n", 5000, true));
	ASSERT_EQ(stop(), 0);
	EXPECT_NE(proc_.out().find("ENC packet len=40 pos=0/36000 zero=12.3450 mono=3.000000 real=1700000000.123456 "
				   "spd=0.0000 dps\n"
				   "ENC packet len=40 pos=1000/36000 zero=12.3450 mono=3.010000 real=1700000000.123456 "
				   "spd=200.0000 dps\n"),
		  std::string::npos)
		<< proc_.out();
	EXPECT_EQ(proc_.count("Error: detect unorderd ldr packet\n", true), 1);
	EXPECT_EQ(output(), "");
}

TEST_F(StreamviewRun, ReconnectsAfterServerRestartWithAnEmptyBuffer)
{
	const int port = free_tcp_port();
	auto srv = std::make_unique<stream_server>(port);
	ASSERT_TRUE(start({"127.0.0.1", std::to_string(port)}));
	ASSERT_TRUE(srv->accept_client());
	// The connection dies in the middle of a packet.
	const bytes cut = tagged_pts(2);
	// 20 bytes of a second packet are left in the program's receive buffer when the server goes
	// away.
	ASSERT_TRUE(srv->send_bytes(join({tagged_pts(1), bytes(cut.begin(), cut.begin() + 20)})));
	ASSERT_TRUE(proc_.wait_for("PTS packet", 5000));
	// Destroying the server closes both sockets. The 700 ms wait gives the program time to fail
	// some reconnect attempts.
	srv.reset();
	ASSERT_TRUE(proc_.wait_for("client disconnected\n", 5000));
	test_sleep_ms(700); // attempts fail while nothing listens

	srv = std::make_unique<stream_server>(port);
	ASSERT_TRUE(srv->accept_client(5000));
	ASSERT_TRUE(wait_until([&] { return proc_.count("client connected\n") == 2; }, 5000)) << proc_.out();
	ASSERT_TRUE(srv->send_bytes(tagged_pts(3)));
	ASSERT_TRUE(wait_until([&] { return proc_.count("PTS packet") == 2; }, 5000)) << proc_.out();
	ASSERT_EQ(stop(), 0);
	EXPECT_EQ(output(), tag_line(1) + tag_line(3));
	// If the 20 stale bytes stayed in the buffer, the new stream's first packet would be parsed
	// against them and fail. Only tags 1 and 3 may be written.
	EXPECT_EQ(proc_.err(), "") << "the cut packet must not swallow the new connection's first bytes";
}

TEST_F(StreamviewRun, SigintWithAFullQueueWritesEverything)
{
	const int port = free_tcp_port();
	stream_server srv(port);
	ASSERT_TRUE(start({"127.0.0.1", std::to_string(port)}));
	ASSERT_TRUE(srv.accept_client());
	const int n = 1500;
	bytes burst;
	std::string expect;
	for (int i = 1; i <= n; i++) {
		bytes p = tagged_pts(i);
		burst.insert(burst.end(), p.begin(), p.end());
		expect += tag_line(i);
	}
	ASSERT_TRUE(srv.send_bytes(burst));
	// The writer takes one packet per millisecond: most are still queued now.
	ASSERT_TRUE(wait_until([&] { return proc_.count("PTS packet") == n; }, 10000));
	ASSERT_TRUE(proc_.signal(SIGINT));
	ASSERT_EQ(proc_.wait_exit(20000), 0);
	EXPECT_EQ(output(), expect);
	const std::string out = proc_.out();
	EXPECT_LT(out.find("Wait write thread..."), out.find("write thread finished, exit"));
}

// A writer slower than the stream pauses reading for longer than the idle
// time-out (5 s); the pause must not count as a silent peer, whose reconnect
// would lose what was in flight. Here the writer is stuck on a pipe that
// nobody reads until the test says so.
TEST_F(StreamviewRun, LongPauseForASlowWriterKeepsTheConnection)
{
	const int port = free_tcp_port();
	stream_server srv(port);
	const std::string fifo = dir_.file("output.txt");
	// The point output becomes a FIFO. Opening its read end non-blocking first succeeds at once,
	// and lets the program's open for writing succeed too. Since nothing reads yet, the writer
	// blocks once the pipe is full.
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int rfd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(rfd, 0);
	ASSERT_TRUE(start({"127.0.0.1", std::to_string(port)}));
	ASSERT_TRUE(srv.accept_client());
	ASSERT_TRUE(proc_.wait_for("client connected\n", 5000));

	// Enough point payload to fill the hand-off queue; each packet is small
	// on the wire and large once unpacked.
	const int points = 30000, fill = 150, later = 10;
	const size_t payload = points * sizeof(pts_point);
	// 150 packets of 30000 points must be more than the queue limit plus two packets, so the
	// reader has to pause while the writer is stuck.
	ASSERT_GT(fill * payload, SVQUEUE_BYTES_MAX + 2 * payload);
	const bytes big = pts_packet(0, 1, 1, std::vector<pts_point>(points));
	bytes burst;
	for (int i = 0; i < fill; i++)
		burst.insert(burst.end(), big.begin(), big.end());
	ASSERT_TRUE(srv.send_bytes(burst));
	ASSERT_TRUE(wait_until([&] { return proc_.count("PTS packet") == fill; }, 10000));
	bytes tail;
	for (int i = 1; i <= later; i++) {
		bytes p = tagged_pts(i);
		tail.insert(tail.end(), p.begin(), p.end());
	}
	ASSERT_TRUE(srv.send_bytes(tail));

	// 6.5 s is longer than the 5 s idle time-out. The 10 tail packets must stay unread and the
	// connection must survive.
	std::this_thread::sleep_for(std::chrono::milliseconds(6500));
	EXPECT_EQ(proc_.count("PTS packet"), fill) << "reading was not paused";
	EXPECT_EQ(proc_.count("client disconnected"), 0);

	// The writer goes on: everything arrives, on the same connection.
	size_t lines = 0;
	std::string tail_text; // the end of what was written
	std::thread drain([&] {
		// Clearing O_NONBLOCK makes read block until data comes and return 0 only when the program
		// closes the write end at exit. The last 4096 bytes are kept so the final tag line can be
		// found.
		fcntl(rfd, F_SETFL, 0);
		char buf[65536];
		ssize_t n;
		while ((n = read(rfd, buf, sizeof buf)) > 0) {
			lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
			tail_text.append(buf, static_cast<size_t>(n));
			if (tail_text.size() > 4096)
				tail_text.erase(0, tail_text.size() - 4096);
		}
	});
	EXPECT_TRUE(wait_until([&] { return proc_.count("PTS packet") == fill + later; }, 20000));
	EXPECT_EQ(stop(), 0) << proc_.err();
	drain.join();
	close(rfd);
	// Each zero point of the big packets gives one line, plus one line per tagged packet: 150 *
	// 30000 + 10.
	EXPECT_EQ(lines, static_cast<size_t>(fill) * points + later);
	EXPECT_NE(tail_text.find(tag_line(later)), std::string::npos);
	EXPECT_EQ(proc_.count("client disconnected"), 0);
}

TEST(StreamviewStart, FirstConnectFailingAtOnceEndsWith255)
{
	// On the loopback a connect never fails at once: only an address that
	// cannot be formed does.
	const std::string long_host(64, 'h');
	struct {
		const char *name;
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
		{"port that is no service", {"127.0.0.1", "-1"},
		 "tcpcli_open '127.0.0.1:-1' error, Servname not supported for ai_socktype\n"},
		{"host name too long to keep for reconnecting", {long_host, "4010"},
		 "tcpcli_open '" + long_host + ":4010' error, File name too long\n"},
	};
	for (const auto &c : cases) {
		test_dir dir;
		test_proc p;
		std::vector<std::string> argv = {bin_path("streamview")};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		ASSERT_TRUE(p.start(argv, {}, dir.path(), "streamview", dir.path()));
		EXPECT_EQ(p.wait_exit(5000), 255) << c.name;
		EXPECT_EQ(p.err(), c.err) << c.name;
		EXPECT_TRUE(std::filesystem::exists(dir.file("output.txt"))) << c.name << ": opened before the connect";
	}
}

TEST_F(StreamviewRun, FirstConnectRefusedInProgressIsRetried)
{
	const int port = free_tcp_port(); // nothing listens there yet
	ASSERT_TRUE(start({"127.0.0.1", std::to_string(port)}));
	// Nothing listens yet, so connects are refused. After 1.2 s the program must still be running,
	// retrying without having connected.
	test_sleep_ms(1200);
	EXPECT_TRUE(proc_.running()) << proc_.err();
	EXPECT_EQ(proc_.count("client connected"), 0);

	stream_server srv(port);
	ASSERT_TRUE(srv.accept_client(5000));
	ASSERT_TRUE(srv.send_bytes(tagged_pts(5)));
	ASSERT_TRUE(proc_.wait_for("PTS packet", 5000));
	ASSERT_EQ(stop(), 0);
	EXPECT_EQ(output(), tag_line(5));
	EXPECT_EQ(proc_.err(), "");
}

TEST_F(StreamviewRun, OutputWriteErrorMakesStatus1)
{
	// The program opens output.txt through the symlink, so its writes fail with ENOSPC. This must
	// give exit status 1 and exactly one error line.
	ASSERT_EQ(symlink("/dev/full", dir_.file("output.txt").c_str()), 0);
	const int port = free_tcp_port();
	stream_server srv(port);
	ASSERT_TRUE(start({"127.0.0.1", std::to_string(port)}));
	ASSERT_TRUE(srv.accept_client());
	ASSERT_TRUE(srv.send_bytes(tagged_pts(1)));
	ASSERT_TRUE(proc_.wait_for("PTS packet", 5000));
	EXPECT_EQ(stop(), 1);
	EXPECT_EQ(proc_.err(), "write output.txt: No space left on device\n");
}

// The fixed stream ports: the default point stream and the camera stream
// with its viewer.

TEST_F(StreamviewRun, DefaultsToThePointStreamOnTheLoopback)
{
	stream_server srv(4010);
	ASSERT_TRUE(srv.listening()) << "port 4010 is taken by another program";
	ASSERT_TRUE(start({}));
	ASSERT_TRUE(srv.accept_client());
	ASSERT_TRUE(srv.send_bytes(tagged_pts(1)));
	ASSERT_TRUE(proc_.wait_for("PTS packet", 5000));
	ASSERT_EQ(stop(), 0);
	EXPECT_NE(proc_.out().find("Host='127.0.0.1' Port=4010\n"), std::string::npos);
	EXPECT_EQ(output(), tag_line(1));
}

TEST_F(StreamviewRun, CameraPortStartsTheViewerAndReplacesTheImage)
{
	// A stand-in viewer that records how it was started and what it saw first.
	const std::string bindir = dir_.file("bin");
	ASSERT_EQ(mkdir(bindir.c_str(), 0755), 0);
	const std::string calls = dir_.file("viewer.calls");
	// The script appends its arguments to viewer.calls and copies its second argument, the watched
	// file, to viewer.first. This records what the file held when the viewer started. The PATH
	// given below makes the program find this script as pqiv.
	ASSERT_TRUE(write_file(bindir + "/pqiv", "#!/bin/sh\necho \"$@\" >> " + calls + "\ncp \"$2\" " +
							 dir_.file("viewer.first") + "\n"));
	ASSERT_EQ(chmod((bindir + "/pqiv").c_str(), 0755), 0);
	// Removing the watched file means an image left by an earlier run cannot pass the checks.
	std::filesystem::remove(CAMFILE_WATCHED);

	stream_server srv(4003);
	ASSERT_TRUE(srv.listening()) << "port 4003 is taken by another program";
	ASSERT_TRUE(start({"127.0.0.1", "4003"}, {"PATH=" + bindir + ":/usr/bin:/bin"}));
	ASSERT_TRUE(srv.accept_client());
	ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir_.file("viewer.first")); }, 5000));
	EXPECT_EQ(read_file(dir_.file("viewer.first")), camfile_black_ppm(100, 100));
	EXPECT_EQ(read_file(calls), "--watch-files=changes-only /tmp/qor.raw.cam.jpg\n");

	const bytes jpeg = test_jpeg(40, 30);
	// A valid image followed by an invalid one. The watched file must keep the valid JPEG, and the
	// viewer must have been started only once.
	ASSERT_TRUE(srv.send_bytes(join({img_packet(jpeg, 40, 30), img_packet(bytes(100, 0))})));
	ASSERT_TRUE(proc_.wait_for("Invalid jpeg data\n", 5000, true));
	ASSERT_EQ(stop(), 0);
	EXPECT_NE(proc_.out().find("IMG packet len=" + std::to_string(32 + jpeg.size()) + " frame=40x30\n"),
		  std::string::npos);
	EXPECT_EQ(read_file(CAMFILE_WATCHED), as_text(jpeg));
	EXPECT_EQ(read_file(calls), "--watch-files=changes-only /tmp/qor.raw.cam.jpg\n") << "started once";
	EXPECT_EQ(output(), "");
}

// ---------------------------------------------------------------------------
// Against the running sensorhub, on the station simulator with the head turning

std::vector<double> values_after(const std::string &text, const std::string &key)
{
	// Each occurrence of key is followed by the number strtod parses right after it. Text that
	// does not start a number yields 0.
	std::vector<double> v;
	for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
		v.push_back(std::strtod(text.c_str() + at + key.size(), nullptr));
	return v;
}

TEST(StreamviewSensorhub, ReadsEveryStream)
{
	test_dir dir;
	sim_run sim;
	// The board is driven over its serial link at 460800 baud. MISC_OP_INITOK comes first and the
	// turn is commanded after a 100 ms pause. The closing check expects 20 degrees per second.
	ASSERT_TRUE(sim.start(dir, {"--coll-ctl", "1"}));
	sercmd *board = nullptr;
	ASSERT_EQ(sercmd_create(&board, sim.board().c_str(), 460800), 0);
	ASSERT_EQ(sercmd_ctrl_misc(board, MISC_OP_INITOK), 0);
	test_sleep_ms(100);
	ASSERT_EQ(sercmd_ctrl_motion(board, MOTION_ROTATE, 1.0f, 20.0f), 0);

	test_proc hub;
	ASSERT_TRUE(hub.start({bin_path("sensorhub")}, sim.env(), dir.path(), "hub", dir.path()));
	const std::string bindir = dir.file("bin");
	ASSERT_EQ(mkdir(bindir.c_str(), 0755), 0);
	// A pqiv script that exits at once, so the camera port's viewer can start without opening a
	// window.
	ASSERT_TRUE(write_file(bindir + "/pqiv", "#!/bin/sh\nexit 0\n"));
	ASSERT_EQ(chmod((bindir + "/pqiv").c_str(), 0755), 0);
	std::filesystem::remove(CAMFILE_WATCHED);

	// One viewer per port, each in a directory of its own; until the daemon
	// listens their attempts are refused and retried.
	const char *ports[] = {"4010", "4001", "4002", "4003"};
	test_proc views[4];
	// Each viewer gets its own directory, so the four output.txt files do not collide. ports[1]
	// carries ENC and ports[3] carries IMG. ports[2] is only checked for the absence of errors
	// below.
	for (int i = 0; i < 4; i++) {
		const std::string d = dir.file(std::string("view") + ports[i]);
		ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
		ASSERT_TRUE(views[i].start({bin_path("streamview"), "127.0.0.1", ports[i]},
					   {"PATH=" + bindir + ":/usr/bin:/bin"}, d, "streamview", d));
	}
	EXPECT_TRUE(wait_until([&] { return views[0].count("PTS packet") >= 30; }, 15000)) << hub.out() << hub.err();
	EXPECT_TRUE(wait_until([&] { return views[1].count("ENC packet") >= 100; }, 5000));
	EXPECT_TRUE(wait_until([&] { return views[3].count("IMG packet") >= 1; }, 5000));
	for (auto &v : views) {
		ASSERT_TRUE(v.signal(SIGINT));
		EXPECT_EQ(v.wait_exit(20000), 0) << v.err();
	}
	hub.signal(SIGINT);
	hub.wait_exit(10000);
	sercmd_destroy(board);

	for (auto &v : views) {
		EXPECT_EQ(v.count("sync header match failed"), 0);
		EXPECT_EQ(v.count("crc check failed", true), 0);
		EXPECT_EQ(v.count("Decompression error", true), 0);
		EXPECT_EQ(v.count("Invalid", true), 0);
	}
	// Points: one line for every point that a PTS line announced, each in the
	// writer's format.
	const std::string out = views[0].out();
	size_t announced = 0;
	for (double n : values_after(out, " pts="))
		announced += static_cast<size_t>(n);
	std::istringstream lines(read_file(dir.file("view4010/output.txt")));
	std::string line;
	size_t written = 0;
	while (std::getline(lines, line)) {
		double h, x, y, z;
		int scan, segm, idx;
		unsigned attr;
		ASSERT_EQ(sscanf(line.c_str(), "%lf %d %d %d\t%lf\t%lf\t%lf\t%u", &h, &scan, &segm, &idx, &x, &y, &z, &attr),
			  8)
			<< line;
		written++;
	}
	EXPECT_EQ(written, announced);
	EXPECT_GT(written, 0u);
	// The encoder stream shows the turn at 20 degrees per second once the
	// smoothing has settled.
	std::vector<double> spd = values_after(views[1].out(), " spd=");
	ASSERT_GT(spd.size(), 50u);
	// The last smoothed speed must be within 4 of 20 degrees per second.
	EXPECT_NEAR(spd.back(), 20.0, 4.0);
	// The camera stream leaves its last image for the viewer.
	const std::string img = read_file(CAMFILE_WATCHED);
	ASSERT_GT(img.size(), 4u);
	// FF D8 is the JPEG start-of-image marker, so the watched file ends up holding a camera JPEG
	// rather than the PPM placeholder.
	EXPECT_EQ(img.substr(0, 2), "\xff\xd8");
}

} // namespace
