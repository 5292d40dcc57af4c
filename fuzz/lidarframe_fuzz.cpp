// The lidar frame parser (sensorhub's intake of the lidar's TCP stream) fed arbitrary
// bytes in arbitrary receives, and the point computation of every segment it makes.
//
// Input: flags, receive-size control, head angle byte, then the stream.
//   flags bit 0:  write the correct checksum into every frame found first, so that
//                 mutated frames reach the segment decoding;
//   bits 1-2:     the configured angle offset (0, 90.5, -180 or 359.99 degrees).
#include "fuzz_util.h"

#include "base/byteio.h"
#include "calc.h"
#include "lidarframe.h"
#include "records.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void fix_checksums(uint8_t *p, size_t n)
{
	for (size_t i = n; i-- > 0;) {
		if (n - i < 6 || p[i] != 2 || p[i + 1] != 2 || p[i + 2] != 2 || p[i + 3] != 2)
			continue;
		size_t len = be_get16(p + i + 4);
		if (len <= 8 || len > n - i)
			continue;
		p[i + len - 1] = lidarframe_checksum(p + i, len - 1);
	}
}

// Every message is one whole line.
void check_line(void *, bool, const char *line)
{
	size_t n = std::strlen(line);
	FUZZ_CHECK(n > 0 && line[n - 1] == '\n');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	static const float offsets[4] = {0.0f, 90.5f, -180.0f, 359.99f};
	const uint8_t flags = data[0];
	fuzz_chunks chunks(data[1]);
	// As the collection leaves a matched segment: within half a turn either way.
	const int32_t arcsec = (static_cast<int32_t>(data[2]) - 128) * 5062;
	std::vector<uint8_t> in(data + 3, data + size);
	if (flags & 1)
		fix_checksums(in.data(), in.size());
	const float offset = offsets[(flags >> 1) & 3];

	auto p = std::make_unique<lidarframe_parser>();
	lidarframe_init(p.get());
	p->log = check_line;

	coll_var var{};
	var.p_rot[0] = var.p_rot[4] = var.p_rot[8] = 1;
	var.p_offset_hori = 0.08;
	var.p_offset_vert = 0.12;
	const calc_filter f = calc_filter_make(-130.0, 130.0);

	const uint64_t t0 = 1700000000000000ull;
	uint64_t ts = t0, last_ts = t0;
	size_t off = 0;
	local_queue out;
	while (off < in.size()) {
		size_t n = chunks.next(in.size() - off);
		int before = out.count;
		int added = lidarframe_feed(p.get(), in.data() + off, n, ts, offset, &out);
		off += n;
		FUZZ_CHECK(added >= 0 && out.count == before + added);
		// Whatever is kept is bounded: a frame not complete yet, or a damaged one
		// waiting for the start of what follows it.
		FUZZ_CHECK(lidarframe_pending(p.get()) <= LIDARFRAME_KEEP_MAX);

		while (lidar_segm *s = lq_pop<lidar_segm>(&out)) {
			segm_ptr own(s);
			// Stamped with the receive of the frame's first byte: an earlier or
			// this one, in the order the frames came.
			FUZZ_CHECK(s->ts_us >= last_ts && s->ts_us <= ts);
			last_ts = s->ts_us;
			FUZZ_CHECK(32 + 4 * static_cast<size_t>(s->count) < LIDARFRAME_MAX);
			s->match_state = REC_MATCHED;
			s->arcsec = arcsec;
			pts_block *b = calc_points(s, var, f);
			FUZZ_CHECK(b && b->count == s->count);
			for (uint32_t i = 0; i < b->count; i++) {
				if (s->pts[i].dist_mm == 0)
					FUZZ_CHECK(b->pts()[i].x == 0 && b->pts()[i].y == 0 && b->pts()[i].z == 0);
				FUZZ_CHECK(b->pts()[i].attr == s->pts[i].attr);
			}
			pts_free(b);
		}
		ts += 1000;
	}
	lidarframe_reset(p.get());
	FUZZ_CHECK(lidarframe_pending(p.get()) == 0);
	return 0;
}
