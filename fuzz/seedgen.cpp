// Writes the seed corpus of the fuzz entry points (fuzz/corpus/<target>/seed-*), made by
// the station's own encoders so that the seeds follow the formats as they change:
//     build-x/fuzz/fuzz_seedgen fuzz/corpus
// Saved crashers (crash-*) live beside the seeds and are not touched.
#include "sercmd/sercmd_frame.h"
#include "benchdata.h"
#include "boardpty.h"

#include "calc.h"
#include "encmodel.h"
#include "lidarframe.h"
#include "msgq/sensor_msg.h"
#include "output.h"
#include "records.h"
#include "stream/pkt_build.h"

#include <algorithm>
#include <stb_image_write.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Corpus root set by main before any seed is written; every seed path is built under it.
std::string g_root;
// Count of seeds written, reported by main at the end.
int g_written;

// Writes one seed as <root>/<target>/seed-<name>, replacing any earlier file of that name. The
// mkdir result is ignored so that an existing folder is not an error. A failed open or write ends
// the whole run with status 1, so a partial corpus is never reported as written.
void put(const std::string &target, const std::string &name, const bytes &b)
{
	const std::string dir = g_root + "/" + target;
	(void)mkdir(dir.c_str(), 0755);
	const std::string path = dir + "/seed-" + name;
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
	if (!f) {
		std::perror(path.c_str());
		std::exit(1);
	}
	g_written++;
}

// Control bytes that a harness reads first, followed by the stream or record it fuzzes.
bytes with_prefix(std::initializer_list<uint8_t> prefix, const bytes &body)
{
	bytes b(prefix);
	b.insert(b.end(), body.begin(), body.end());
	return b;
}

// The string's bytes only; no terminating NUL is added.
bytes text(const std::string &s)
{
	return bytes(s.begin(), s.end());
}

// Log callback that drops every parser message so that building seeds prints nothing.
void quiet(void *, bool, const char *) {}

// ---- streams ------------------------------------------------------------------------

// Matched segments of one scan, parsed by the station's own parser.
std::vector<lidar_segm *> parsed_scan(uint16_t scan)
{
	// The whole scan goes to the parser in one receive, at a fixed timestamp and an angle offset
	// of 0.
	bytes frames;
	benchdata_scan_frames(scan, &frames);
	auto p = std::make_unique<lidarframe_parser>();
	lidarframe_init(p.get());
	p->log = quiet;
	local_queue q;
	lidarframe_feed(p.get(), frames.data(), frames.size(), 1700000000000000ull, 0.0f, &q);
	std::vector<lidar_segm *> v;
	// Each segment is marked matched and given a head angle: 30 degrees (108000 arcsec) for the
	// first, then 1080 arcsec (0.3 degree) more for each following one. The caller owns the
	// returned segments and frees them with rec_segm_free.
	int32_t arcsec = 30 * 3600;
	while (lidar_segm *s = lq_pop<lidar_segm>(&q)) {
		s->match_state = REC_MATCHED;
		s->arcsec = arcsec;
		arcsec += 1080;
		v.push_back(s);
	}
	return v;
}

// The header is always PKT_HDR_SIZE bytes; the payload is appended only when len is nonzero.
void append_packet(bytes *out, const uint8_t *hdr, const uint8_t *payload, uint32_t len)
{
	out->insert(out->end(), hdr, hdr + PKT_HDR_SIZE);
	if (len)
		out->insert(out->end(), payload, payload + len);
}

// The first three segments of scan 7 are encoded both as point packets and as raw lidar packets.
// The same compression buffer serves both kinds, and each packet is appended before the next call.
void stream_seeds()
{
	std::vector<lidar_segm *> segs = parsed_scan(7);
	coll_var var{};
	var.p_rot[0] = var.p_rot[4] = var.p_rot[8] = 1;
	var.p_offset_hori = 0.08;
	const calc_filter f = calc_filter_make(-130.0, 130.0);
	compbuf_ptr cb(compbuf_create());
	std::vector<ldr_point> scratch;
	uint8_t hdr[PKT_HDR_SIZE];
	const uint8_t *payload;
	uint32_t len;

	bytes pts, ldr, mixed;
	for (size_t i = 0; i < 3; i++) {
		pts_block *b = calc_points(segs[i], var, f);
		// A packet is kept only when its encoder returns 0; the point block is freed whether or
		// not it was kept.
		if (outp_pts_packet(cb.get(), b, hdr, &payload, &len) == 0)
			append_packet(&pts, hdr, payload, len);
		pts_free(b);
		if (outp_ldr_packet(cb.get(), &scratch, segs[i], hdr, &payload, &len) == 0)
			append_packet(&ldr, hdr, payload, len);
	}
	// One encoder record, encoded once and used twice in the mixed stream.
	enc_rec r{};
	r.step_mono_us = 5000000;
	r.step_real_us = 1700000000000000;
	r.report_us = 5000100;
	r.revolution = 3;
	r.millisteps = 12345678;
	uint8_t enc[PKT_ENC_SIZE];
	outp_enc_packet(&r, 51200, 1000.5, enc);

	// flags: bit 0 CRC fix-up, bits 1-2 capacity (12, 64, 4096, 1 MiB), bit 3 direct.
	put("stream_reader", "pts-3", with_prefix({0x04, 0x3B}, pts));
	// 0x0E sets bits 1-3: capacity index 3 (1 MiB), direct mode, and no CRC fix-up.
	put("stream_reader", "ldr-3-direct", with_prefix({0x0E, 0x7C}, ldr));
	// Encoder packet, four junk bytes, the first third of the lidar stream (cut at whatever byte
	// that falls on), then the encoder packet again, so the reader has to resynchronise twice.
	mixed.insert(mixed.end(), enc, enc + sizeof enc);
	mixed.insert(mixed.end(), {0x00, 0xCA, 0x11, 0xFE});
	mixed.insert(mixed.end(), ldr.begin(), ldr.begin() + static_cast<long>(ldr.size() / 3));
	mixed.insert(mixed.end(), enc, enc + sizeof enc);
	// 0x06: capacity 1 MiB, no fix-up, not direct.
	put("stream_reader", "enc-junk-ldr-enc-bytewise", with_prefix({0x06, 0x00}, mixed));

	// A camera packet around a few JPEG-like bytes, and one whose CRC is wrong.
	img_hdr ih;
	ih.ts_us = 5000000;
	ih.width = 4;
	ih.height = 2;
	const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0xFF, 0xD9};
	uint8_t img[IMG_HDR_SIZE];
	bytes cam;
	// When the build fails, cam stays empty and the seed holds only its two control bytes.
	if (pkt_build_img(&ih, jpeg, sizeof jpeg, hdr, img) == 0) {
		cam.insert(cam.end(), hdr, hdr + PKT_HDR_SIZE);
		cam.insert(cam.end(), img, img + IMG_HDR_SIZE);
		cam.insert(cam.end(), jpeg, jpeg + sizeof jpeg);
		bytes bad = cam;
		// One bit flipped in the image header, after the packet header, so that the second copy's
		// content no longer matches the CRC it carries.
		bad[PKT_HDR_SIZE + 3] ^= 0x40;
		cam.insert(cam.end(), bad.begin(), bad.end());
	}
	put("stream_reader", "img-and-bad-crc", with_prefix({0x06, 0x24}, cam));

	// A damaged zstd frame whose CRC the harness puts right: the decompressor's errors.
	bytes damaged = pts;
	// The flip lands 30 bytes into the payload, and only when the stream is long enough for that.
	if (damaged.size() > PKT_HDR_SIZE + 40)
		damaged[PKT_HDR_SIZE + 30] ^= 0x5A;
	// 0x05: CRC fix-up on, capacity 4096, so the damage reaches the decompressor instead of being
	// rejected by the CRC.
	put("stream_reader", "pts-damaged-fixup", with_prefix({0x05, 0x6A}, damaged));
	// 64-byte reader: every compressed packet is too large for it.
	put("stream_reader", "ldr-oversize", with_prefix({0x02, 0x35}, ldr));

	// parsed_scan hands ownership to the caller; every segment is freed here.
	for (lidar_segm *s : segs)
		rec_segm_free(s);
}

// ---- lidar --------------------------------------------------------------------------

void lidar_seeds()
{
	// 0x00: angle offset 0, no fix-up. A head byte of 0x80 gives (128 - 128) * 5062 = 0 arcsec in
	// the harness.
	bytes scan;
	benchdata_scan_frames(9, &scan);
	// flags: bit 0 checksum fix-up, bits 1-2 angle offset; then chunk control, head angle.
	put("lidarframe", "scan-22x49", with_prefix({0x00, 0x4B, 0x80}, scan));

	// Three 0x02 bytes, one short of the four-byte frame start, followed by a stray byte.
	bytes mixed = {0x02, 0x02, 0x17};
	benchdata_frame(10, 0, 49, &mixed);
	mixed.insert(mixed.end(), LIDARFRAME_STREAM_ON, LIDARFRAME_STREAM_ON + LIDARFRAME_STREAM_ON_LEN);
	// A frame start whose length field is 5. The harness's fix-up skips any length of 8 or less,
	// so this frame reaches the parser unrepaired.
	mixed.insert(mixed.end(), {0x02, 0x02, 0x02, 0x02, 0x00, 0x05, 0x99});
	benchdata_frame(10, 1, 3, &mixed);
	// 0x02: offset index 1 (90.5 degrees). Head byte 0x10: (16 - 128) * 5062 = -566944 arcsec.
	put("lidarframe", "junk-frames-cmd-shortlen", with_prefix({0x02, 0x03, 0x10}, mixed));

	// A count that the frame's length cannot hold; the checksum is put right.
	bytes big;
	benchdata_frame(11, 2, 4, &big);
	// Bytes 20 and 21 are overwritten with 0x00 and 0x30.
	big[20] = 0x00;
	big[21] = 0x30;
	// 0x01: checksum fix-up with offset 0. Head byte 0xF0: (240 - 128) * 5062 = 566944 arcsec.
	put("lidarframe", "count-beyond-frame-fixup", with_prefix({0x01, 0x28, 0xF0}, big));

	// Checksum wrong, then the same frame right, cut into single bytes.
	bytes bad;
	benchdata_frame(12, 3, 2, &bad);
	bytes good = bad;
	// Flipping the last byte spoils only the checksum of the first copy; the good copy follows it
	// unchanged.
	bad.back() ^= 1;
	bad.insert(bad.end(), good.begin(), good.end());
	// 0x06: offset index 3 (359.99 degrees), no fix-up. Head byte 0: -128 * 5062 = -647936 arcsec.
	put("lidarframe", "bad-sum-then-good-bytewise", with_prefix({0x06, 0x00, 0x00}, bad));
}

// ---- serial -------------------------------------------------------------------------

void sercmd_seeds()
{
	const bytes state = board_frame('A', 'S', {2, 0xFF, 0x11, 0x94, 0x01, 0x6D, 12, 'A', 'X', 0});
	const bytes param = board_frame('A', 'P', {50, 0, 4, 0x07, 0x08, 0xF8, 0xF8, 0, 0, 0x30, 0x39, 0, 100,
						 0, 50, 0, 100});
	const bytes ack = board_frame('A', 'C', {0});
	const bytes nak = board_frame('A', 'C', {3});
	const bytes odd = board_frame('B', 'Z', {1, 2, 3});
	bytes badsum = state;
	// The byte before the last is inverted.
	badsum[badsum.size() - 2] ^= 0xFF;
	bytes badend = ack;
	// The final byte is replaced by 0.
	badend.back() = 0x00;
	const bytes short_state = board_frame('A', 'S', {1, 2});

	// Four leading bytes come before the frames, then every report kind, the damaged ones and a
	// second good state.
	bytes all = {0x55, 0x7B, 0xA3, 0x7B};
	const std::initializer_list<const bytes *> parts = {&state, &param, &ack, &nak, &odd,
							   &badsum, &badend, &short_state, &state};
	for (const bytes *b : parts)
		all.insert(all.end(), b->begin(), b->end());
	// The same bytes are written twice: once with control byte 0x4A and once with 0x00, the
	// byte-by-byte receive.
	put("sercmd_scan", "reports-mixed", with_prefix({0x4A}, all));
	put("sercmd_scan", "reports-bytewise", with_prefix({0x00}, all));
	bytes states;
	// Forty state frames back to back, to be cut across frame boundaries by the receive sizes.
	for (int i = 0; i < 40; i++)
		states.insert(states.end(), state.begin(), state.end());
	put("sercmd_scan", "state-run-cut", with_prefix({0x97}, states));
}

// ---- sensor messages ----------------------------------------------------------------

void sensor_seeds()
{
	// Encodes a request into exactly SENSOR_REQUEST_SIZE bytes.
	auto req = [](uint32_t op, int32_t coll, double zero) {
		sensor_request r;
		r.opcode = op;
		r.coll = coll;
		r.zero_degs = zero;
		bytes b(SENSOR_REQUEST_SIZE);
		sensor_request_encode(r, b.data());
		return b;
	};
	// Mode bit 0: 0 request, 1 reply; bits 1-2 the snapshot's steps per revolution.
	put("sensor_msg", "req-status", with_prefix({0x00}, req(SENSOR_OP_STATUS, 0, 0)));
	put("sensor_msg", "req-coll-on", with_prefix({0x00}, req(SENSOR_OP_SET_COLL, 1, 0)));
	put("sensor_msg", "req-zero-45", with_prefix({0x00}, req(SENSOR_OP_SET_ZERO, 0, 45.0)));
	// 0x02 puts 1 in mode bits 1-2. At 0x06 further down, the value is 3.
	put("sensor_msg", "req-zero-negative-spr1", with_prefix({0x02}, req(SENSOR_OP_SET_ZERO, 0, -1e9)));
	put("sensor_msg", "req-zero-nan",
	    with_prefix({0x00}, req(SENSOR_OP_SET_ZERO, 0, std::numeric_limits<double>::quiet_NaN())));
	put("sensor_msg", "req-zero-huge-sprmax", with_prefix({0x06}, req(SENSOR_OP_SET_ZERO, 0, 1e300)));
	put("sensor_msg", "req-reserved", with_prefix({0x00}, req(SENSOR_OP_RESERVED, 0, 0)));
	put("sensor_msg", "req-bad-opcode", with_prefix({0x00}, req(0xFFFFFFF0u, 0, 0)));
	// Only four bytes, passed as a request.
	put("sensor_msg", "req-short", with_prefix({0x00}, {1, 0, 0, 0}));

	sensor_reply rep;
	rep.ts_us = 123456789;
	rep.opcode = SENSOR_OP_SET_ZERO;
	std::snprintf(rep.text, sizeof rep.text, "ok");
	rep.coll_ctl = 1;
	rep.enc_active = 1;
	rep.pulses_per_revolution = 12800;
	rep.steps_per_period = 4;
	rep.angle_degs = 12.5;
	rep.zero_degs = -3.25;
	rep.p_rot[0] = rep.p_rot[4] = rep.p_rot[8] = 1;
	bytes wire(SENSOR_REPLY_SIZE);
	sensor_reply_encode(rep, wire.data());
	put("sensor_msg", "reply-ok", with_prefix({0x01}, wire));
	bytes unterminated = wire;
	// From byte 16, the text field is filled with 'Z' for its full size, so no NUL terminator is
	// left in it.
	std::memset(unterminated.data() + 16, 'Z', SENSOR_REPLY_TEXT_SIZE);
	put("sensor_msg", "reply-text-unterminated", with_prefix({0x01}, unterminated));
	// The encoder's invalid-request bytes, read as if they were a reply.
	put("sensor_msg", "reply-invalid-request",
	    with_prefix({0x01}, bytes(sensor_invalid_request, sensor_invalid_request + SENSOR_REQUEST_SIZE)));
}

// ---- encoder device ------------------------------------------------------------------

bytes encoder_config_rec(uint32_t spr)
{
	encmodel_config c{spr, 12800, 4, 100, 1, 25600000, 1234};
	bytes b(ENCMODEL_CONFIG_LEN);
	encmodel_encode_config(&c, b.data());
	return b;
}

// A head turning at a steady rate: one report every 100 ms, each a new step, with
// now and then a report that repeats the last step.
bytes encoder_events(int count, int64_t step_ns, int64_t real_off_ns, bool repeats)
{
	bytes out;
	uint32_t step = 100;
	int64_t mono = 5000000000;
	for (int i = 0; i < count; i++) {
		// When repeats is set, every fourth event (i = 3, 7, ...) keeps the previous step and
		// time. The others advance step by 37 and mono by step_ns: the first event has step 137 at
		// 5e9 + step_ns.
		bool repeat = repeats && i % 4 == 3;
		if (!repeat) {
			step += 37;
			mono += step_ns;
		}
		// Only the first event carries a 1 in the third field. The real time is mono plus
		// real_off_ns, and the step field wraps at ENCMODEL_SPR.
		encmodel_event e{static_cast<uint32_t>(i), 1, static_cast<uint8_t>(i == 0), static_cast<uint64_t>(mono + 1000),
				 0, step % ENCMODEL_SPR, static_cast<uint64_t>(mono), mono + real_off_ns, step * 1000};
		bytes b(ENCMODEL_EVENT_LEN);
		encmodel_encode_event(&e, b.data());
		out.insert(out.end(), b.begin(), b.end());
	}
	return out;
}

void encoder_seeds()
{
	// Layout: the 20-byte geometry record, a receive-size control byte, the device's bytes.
	auto seed = [](const bytes &cfg, uint8_t ctl, const bytes &events) {
		bytes b = cfg;
		b.push_back(ctl);
		b.insert(b.end(), events.begin(), events.end());
		return b;
	};
	// 1.7e18 ns. Passing its negative gives real times before the epoch.
	const int64_t real_off = 1700000000LL * 1000000000LL;
	bytes steady = encoder_events(12, 100000000, real_off, true);
	put("encoder", "steady-turn", seed(encoder_config_rec(ENCMODEL_SPR), 0x0F, steady));
	put("encoder", "steady-turn-bytewise", seed(encoder_config_rec(ENCMODEL_SPR), 0x00, steady));
	put("encoder", "spr-zero", seed(encoder_config_rec(0), 0x0F, steady));
	put("encoder", "spr-above-int32", seed(encoder_config_rec(0x80000000u), 0x0F, steady));
	put("encoder", "spr-one", seed(encoder_config_rec(1), 0x0F, steady));
	// One whole event, then 31 bytes of the next.
	bytes cut(steady.begin(), steady.begin() + ENCMODEL_EVENT_LEN + 31);
	put("encoder", "record-cut", seed(encoder_config_rec(ENCMODEL_SPR), 0x0A, cut));
	// A clock stepped back, and steps 2^31 µs and more apart.
	put("encoder", "realtime-before-epoch", seed(encoder_config_rec(ENCMODEL_SPR), 0x0F,
						     encoder_events(8, 100000000, -real_off, false)));
	put("encoder", "steps-hours-apart", seed(encoder_config_rec(ENCMODEL_SPR), 0x0F,
						 encoder_events(6, 3000000000000LL, real_off, false)));
	bytes extreme = encoder_events(3, 1, 0, false);
	// In each event, the 16 bytes from offset 24 are set to 0xFF.
	for (size_t at = 24; at < extreme.size(); at += ENCMODEL_EVENT_LEN)
		std::memset(&extreme[at], 0xFF, 16); // step times at the top of their range
	put("encoder", "extreme-times", seed(encoder_config_rec(ENCMODEL_SPR), 0x0F, extreme));
}

// ---- configuration and API ----------------------------------------------------------

std::string example_config()
{
	// A missing or unreadable example file yields an empty string, so the seeds built from it
	// become empty or hold just the BOM.
	std::ifstream f(std::string(QOR_SRC_DIR) + "/config/config.example.json");
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

void config_seeds()
{
	const std::string ex = example_config();
	put("config", "example", text(ex));
	put("config", "bom-example", text("\xEF\xBB\xBF" + ex));
	// Keys in mixed case and repeated, 1e999 (beyond any double), fractional and negative numbers,
	// and a string inside a numeric array.
	put("config", "keys-in-any-case-and-twice",
	    text(R"({"CONTROL": {"Type": "A", "SN": "0123456789abcdefghijklmnopqrstuvwxyzABCD", "Serial": "/dev/ttyUSB0",
	       "BaudRate": 9600, "baudrate": 1, "scan_speed": 1e999},
	       "Lidar": {"TYPE": "L", "P_Offset_Hori": 1, "p_offset_VERT": -2.5e-3, "P_ROT": [0,0,0,0,0,0,0,0,3],
	       "valid_zone": [-120, 120.5], "port": 2111.7},
	       "camera": {"Width": 1e10, "height": -7}, "CALCULATE": {"B2W_Offset": [7, 8, 9],
	       "b2w_rot": [1, 0, 0, 0, "x", 0, 0, 0, 1]}, "Debug_Coll_Ctl": 1})"));
	put("config", "missing-sections", text(R"({"control": {"type": "a", "sn": "b", "serial": "c"}, "lidar": [1]})"));
	// The first half of the example, cut wherever it falls.
	put("config", "truncated", text(ex.substr(0, ex.size() / 2)));
}

void ctrlapi_seeds()
{
	// endpoint: index into the harness's paths (bit 4 GET); state; situation flags.
	put("ctrlapi", "update-control", with_prefix({5, 4, 0}, text(R"({"control": {"scan_speed": 10,
	    "zero_speed": 60, "scan_start_angle": -90, "scan_stop_angle": 90, "watching_angle": 15}})")));
	put("ctrlapi", "update-control-bad-range",
	    with_prefix({5, 4, 0}, text(R"({"control": {"scan_start_angle": 10, "scan_stop_angle": 12}})")));
	put("ctrlapi", "update-calib", with_prefix({7, 4, 0}, text(R"({"device": {"sn": "SN-0042"},
	    "body2world": {"b2w_rot": [1,0,0,0,1,0,0,0,1], "b2w_offset": [0.5, -0.25, 1]},
	    "lidar": {"lidar_offset_hori": 0.08, "lidar_offset_vert": 0.12, "lidar_rot": [1,0,0,0,1,0,0,0,1],
	    "valid_zone": [-130, 130]}})")));
	put("ctrlapi", "scan-start-ready", with_prefix({6, 4, 0}, text(R"({"cmd": "SCAN_START"})")));
	put("ctrlapi", "scan-stop-scanning-sensor-fails", with_prefix({6, 5, 8}, text(R"({"cmd": "SCAN_STOP"})")));
	put("ctrlapi", "network", with_prefix({4, 4, 0}, text(R"({"network": {"ip": "10.1.2.3", "cidr": 16}})")));
	// 0x12 sets bit 4 (GET) with endpoint index 2; 0x13 further down is index 3 as a GET.
	put("ctrlapi", "device-info-get", with_prefix({0x12, 4, 0}, {}));
	put("ctrlapi", "device-status-busy-stale", with_prefix({0x13, 0x43, 3}, {}));
	put("ctrlapi", "not-json", with_prefix({7, 4, 0}, text("{\"lidar\": ")));
}

} // namespace

// stb_image_write callback that appends each chunk of output to the byte vector passed as ctx.
void jpeg_sink(void *ctx, void *data, int size)
{
	auto *out = static_cast<bytes *>(ctx);
	out->insert(out->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

// A small picture with a gradient, so that colours differ from pixel to pixel.
bytes small_jpeg(int comp)
{
	// Each byte is x*5 + y*3 + k*70, wrapped to 8 bits. For example, x=47, y=31, k=2 gives 468,
	// stored as 212.
	const int w = 48, h = 32;
	bytes px(static_cast<size_t>(w) * h * comp);
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w; x++)
			for (int k = 0; k < comp; k++)
				px[(static_cast<size_t>(y) * w + x) * comp + k] = static_cast<uint8_t>(x * 5 + y * 3 + k * 70);
	bytes out;
	// Quality 80, written straight into out through jpeg_sink.
	stbi_write_jpg_to_func(jpeg_sink, &out, w, h, comp, px.data(), 80);
	return out;
}

void scancolour_seeds()
{
	const bytes colour = small_jpeg(3);
	// Mode 0: on-axis mount, one frame. 5 picks the turned mount with two frames, 3 the wide view,
	// 2 the narrow off-axis one.
	put("scancolour", "small-on-axis", with_prefix({0}, colour));
	put("scancolour", "small-two-frames-turned", with_prefix({5}, colour));
	put("scancolour", "small-wide-view", with_prefix({3}, colour));
	put("scancolour", "grey", with_prefix({2}, small_jpeg(1)));
	// Cut where the scan data would start.
	bytes cut = colour;
	// The search starts after the 2-byte start marker for the first 0xFF 0xDA (start of scan). If
	// none is found, the picture is left whole.
	for (size_t i = 2; i + 1 < cut.size(); i++)
		if (cut[i] == 0xFF && cut[i + 1] == 0xDA) {
			cut.resize(i);
			break;
		}
	put("scancolour", "cut-before-scan", with_prefix({4}, cut));
	// The scan names a Huffman table never defined: the header reads, the picture cannot.
	bytes undefined = colour;
	for (size_t i = 2; i + 6 < undefined.size(); i++)
		if (undefined[i] == 0xFF && undefined[i + 1] == 0xDA) {
			// After the marker come a 2-byte length, the component count and the first component's
			// id. The byte at i+6 is that component's table selector, and 0x33 asks for DC and AC
			// tables 3.
			undefined[i + 6] = 0x33;
			break;
		}
	put("scancolour", "scan-with-undefined-table", with_prefix({4}, undefined));
	// Cut in the middle of the scan data: decoded, the rest filled in.
	bytes half(colour.begin(), colour.begin() + static_cast<long>(colour.size() * 3 / 4));
	put("scancolour", "cut-in-scan", with_prefix({0}, half));
	// A header claiming 60000 x 60000 pixels over a tiny body.
	bytes huge = colour;
	// In the 0xFFC0 frame header, bytes i+5..i+6 hold the height and i+7..i+8 the width, both
	// big-endian. 0xEA60 is 60000.
	for (size_t i = 2; i + 9 < huge.size(); i++)
		if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
			huge[i + 5] = huge[i + 7] = 0xEA;
			huge[i + 6] = huge[i + 8] = 0x60;
			break;
		}
	put("scancolour", "claims-60000-square", with_prefix({0}, huge));
}

// ---- live feed and page paths --------------------------------------------------------

// A points packet's payload as the station's encoder writes it.
bytes pts_payload(uint16_t segm, int32_t arcsec, const std::vector<pts_point> &pts)
{
	pts_hdr h;
	h.ts_us = 1700000000000000ull;
	h.arcsec = arcsec;
	h.segm = segm;
	h.count = static_cast<uint16_t>(pts.size());
	// The point header followed by count fixed-size points, so the length field matches what the
	// harness's repair would compute.
	bytes b(PTS_HDR_SIZE + pts.size() * PTS_POINT_SIZE);
	pkt_pts_hdr_encode(&h, b.data());
	for (size_t i = 0; i < pts.size(); i++)
		pkt_pts_point_encode(&pts[i], b.data() + PTS_HDR_SIZE + i * PTS_POINT_SIZE);
	return b;
}

bytes img_payload(const bytes &jpeg)
{
	img_hdr h;
	// 48 x 32, the size of small_jpeg's picture.
	h.width = 48;
	h.height = 32;
	h.size = static_cast<uint32_t>(jpeg.size());
	bytes b(IMG_HDR_SIZE);
	pkt_img_hdr_encode(&h, b.data());
	b.insert(b.end(), jpeg.begin(), jpeg.end());
	return b;
}

void live_seeds()
{
	// Operations: see the harness's header. op, operands.
	auto packet = [](uint8_t op, const bytes &pl) {
		// Op byte, then the payload length as a little-endian u16, the order the harness reads it
		// in.
		return with_prefix({op, static_cast<uint8_t>(pl.size()), static_cast<uint8_t>(pl.size() >> 8)}, pl);
	};
	auto state = [](uint8_t name, const std::string &msg) {
		bytes b = text(msg);
		// Op 3 and the state name index, then the text with its terminating NUL.
		b.insert(b.begin(), {3, name});
		b.push_back(0);
		return b;
	};
	auto cat = [](std::initializer_list<bytes> parts) {
		bytes out;
		for (const bytes &p : parts)
			out.insert(out.end(), p.begin(), p.end());
		return out;
	};
	// Points with an extreme coordinate (2147483647) and an all-zero point.
	const bytes pts = pts_payload(3, 36000, {{1000, -2000, 300, 7}, {-1, 0, 2147483647, 0}, {0, 0, 0, 0}});
	const bytes img = img_payload(small_jpeg(3));
	// Four clients allowed, 4 KiB queues and 8 KiB history: a scan seen by a reader and a
	// stalled client, a late client catching up, a fifth refused.
	put("live", "scan-two-clients", cat({{0x1F}, {5, 0}, {5, 2}, state(2, "scanning"), {4}, packet(0, pts),
					     packet(0, pts), packet(1, img), {5, 0}, packet(0, pts), {7},
					     state(1, "")}));
	// Options 0x00: one client, 32-byte queue, 64-byte history. A reader attaches, a failing
	// client is refused, the reader leaves, then a failing client takes its place.
	put("live", "full", cat({{0x00}, {5, 0}, {5, 1}, {6, 0}, {5, 1}, state(4, "lidar offline")}));
	// 32-byte queues: every frame of a stalled client lost and told.
	put("live", "tiny-queue-stalled", cat({{0x03}, {5, 2}, {4}, packet(0, pts), packet(0, pts), packet(1, img), {7},
					       packet(0, pts)}));
	// A points payload one byte short, a camera payload cut to 40 bytes, an unknown type 'E' with
	// four bytes, and 40 bytes of 0xFF under op 0 with the repair bit set.
	put("live", "bad-packets", cat({{0x1F}, {5, 0}, packet(0, bytes(pts.begin(), pts.end() - 1)),
					packet(1, bytes(img.begin(), img.begin() + 40)), {2, 'E', 4, 0, 1, 2, 3, 4},
					packet(0x80, bytes(40, 0xFF))}));
	// Valid UTF-8 with quotes, a backslash and control bytes; invalid and truncated sequences; and
	// an encoded surrogate, which the harness's UTF-8 check rejects.
	put("live", "state-bytes", cat({{0x1F}, {5, 0}, state(4, "caf\xC3\xA9 \"quoted\" \\ \x01\x1F"),
					state(4, "\xFF\xFE cut \xE2\x82"), state(0, "\xED\xA0\x80 surrogate")}));
}

void pagepath_seeds()
{
	// Mode 0: the bytes are a raw URL path.
	put("pagepath", "index", with_prefix({0}, text("/ui/")));
	put("pagepath", "three", with_prefix({0}, text("/ui/three/build/three.module.js?v=1")));
	put("pagepath", "dotdot-escaped", with_prefix({0}, text("/ui/%2e%2e/%2E%2E/etc/passwd")));
	put("pagepath", "slash-escaped", with_prefix({0}, text("/ui/three/..%2f..%2fsecret")));
	// Explicit lengths keep the embedded NULs that separate the names: 6+1+3+1+9 = 20 bytes. Mode
	// 1 joins the names under "/ui/", and mode 3 (below, 17 bytes) joins them under "/ui/three/".
	put("pagepath", "names", with_prefix({1}, text(std::string("app.js\0img\0a b%c.png", 20))));
	put("pagepath", "names-three", with_prefix({3}, text(std::string("examples\0jsm\0x.js", 17))));
}

int main(int argc, char **argv)
{
	// Exactly one argument, the corpus root; anything else exits with status 2.
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
		return 2;
	}
	g_root = argv[1];
	(void)mkdir(g_root.c_str(), 0755);
	stream_seeds();
	lidar_seeds();
	sercmd_seeds();
	sensor_seeds();
	encoder_seeds();
	config_seeds();
	ctrlapi_seeds();
	scancolour_seeds();
	live_seeds();
	pagepath_seeds();
	std::printf("%d seeds written under %s\n", g_written, g_root.c_str());
	return 0;
}
