// Lidar frame parser.
#include "lidarframe.h"

#include "records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

const uint8_t LIDARFRAME_STREAM_ON[LIDARFRAME_STREAM_ON_LEN] = {0x02, 0x02, 0x02, 0x02, 0x00,
								 0x0A, 0x02, 0x31, 0x01, 0x46};

namespace {

constexpr uint8_t OP_POINTS = 0x12;
constexpr uint8_t CMD_POINTS = 0x32;
constexpr size_t HDR_LEN = LIDARFRAME_HDR;
constexpr size_t LEN_END = 6; // the length field ends here
constexpr size_t PTS_OFF = 22;

uint16_t be16(const uint8_t *b)
{
	return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

void say(lidarframe_parser *p, bool is_error, const char *line)
{
	if (p->log)
		p->log(p->log_arg, is_error, line);
	else
		std::fputs(line, is_error ? stderr : stdout);
}

// True when the first `n` (at most 4) bytes agree with a sync.
bool sync_prefix(const uint8_t *b, size_t n)
{
	for (size_t i = 0; i < n && i < 4; i++)
		if (b[i] != 0x02)
			return false;
	return true;
}

bool possible_length(size_t len)
{
	return len > HDR_LEN && len <= LIDARFRAME_MAX;
}

// Whether the `n` bytes at `b` begin a frame: 1 yes (a sync and a possible length),
// 0 no, -1 not known until more bytes have arrived.
int frame_starts(const uint8_t *b, size_t n)
{
	if (!sync_prefix(b, n))
		return 0;
	if (n < LEN_END)
		return -1;
	return possible_length(be16(b + 4)) ? 1 : 0;
}

// The first offset from `from` on where a complete frame with a good checksum begins,
// or 0 when there is none. Running sums make each candidate's checksum one subtraction,
// so a buffer full of syncs costs one pass, not one pass per sync.
size_t next_good_frame(lidarframe_parser *p, size_t from)
{
	p->sums[0] = 0;
	for (size_t i = 0; i < p->fill; i++)
		p->sums[i + 1] = static_cast<uint8_t>(p->sums[i] + p->buf[i]);
	for (size_t q = from; q + HDR_LEN <= p->fill; q++) {
		if (frame_starts(p->buf + q, p->fill - q) != 1)
			continue;
		size_t len = be16(p->buf + q + 4);
		if (len > p->fill - q)
			continue;
		if (static_cast<uint8_t>(p->sums[q + len - 1] - p->sums[q]) == p->buf[q + len - 1])
			return q;
	}
	return 0;
}

// Bytes are being dropped: says so when this starts a new fault.
void lost(lidarframe_parser *p, const char *line)
{
	if (!p->resyncing)
		say(p, false, line);
	p->resyncing = true;
}

uint64_t ts_at(const lidarframe_parser *p, size_t off)
{
	size_t i = 0;
	while (i + 1 < p->nmarks && p->marks[i + 1].off <= off)
		i++;
	return p->marks[i].ts_us;
}

void add_mark(lidarframe_parser *p, size_t off, uint64_t ts_us)
{
	// Only a long run of tiny receives behind a long kept frame fills the table; the
	// oldest receives after the first then share the first one's stamp.
	if (p->nmarks == LIDARFRAME_MARKS) {
		std::memmove(&p->marks[1], &p->marks[2], (LIDARFRAME_MARKS - 2) * sizeof(p->marks[0]));
		p->nmarks--;
	}
	p->marks[p->nmarks++] = {off, ts_us};
}

// Drops the first `pos` buffer bytes and the marks of receives wholly inside them.
void consume(lidarframe_parser *p, size_t pos)
{
	if (pos == 0)
		return;
	p->fill -= pos;
	std::memmove(p->buf, p->buf + pos, p->fill);
	if (p->fill == 0) {
		p->nmarks = 0;
		return;
	}
	size_t first = 0;
	while (first + 1 < p->nmarks && p->marks[first + 1].off <= pos)
		first++;
	size_t n = 0;
	for (size_t i = first; i < p->nmarks; i++, n++) {
		p->marks[n] = p->marks[i];
		p->marks[n].off = i == first ? 0 : p->marks[i].off - pos;
	}
	p->nmarks = n;
}

// Appends the segment of a checked point-data frame `f` of `len` bytes; returns 1, or 0
// when the point count does not fit the frame or the record cannot be allocated.
int add_segment(lidarframe_parser *p, const uint8_t *f, size_t len, uint64_t ts_us,
		float angle_offset, local_queue *out)
{
	uint32_t n = be16(f + 20);
	// The frame must hold the points plus at least ten trailing bytes.
	if (static_cast<int64_t>(len) - 32 <= 4 * static_cast<int64_t>(n)) {
		say(p, true, "invalid current points count, no enough data, skip bytes\n");
		return 0;
	}
	segm_ptr s(rec_segm_alloc(n));
	if (!s) {
		say(p, true, "lidar segment allocation failed, skip frame\n");
		return 0;
	}
	s->match_state = REC_UNMATCHED;
	s->ts_us = ts_us;
	s->scan = be16(f + 9);
	s->segm = f[11];
	s->raw12_div100 = be16(f + 12) / 100u;
	s->step_arcsec = static_cast<int32_t>(be16(f + 14) * 3600u / 10000u);
	s->raw16 = be16(f + 16);
	s->first_idx = be16(f + 18);
	int64_t start = static_cast<int32_t>(angle_offset * 3600.0f) +
			static_cast<int64_t>(s->step_arcsec) * s->first_idx;
	s->start_arcsec = static_cast<int32_t>(start);
	for (uint32_t i = 0; i < n; i++) {
		const uint8_t *pt = f + PTS_OFF + 4 * i;
		s->pts[i].dist_mm = be16(pt);
		s->pts[i].attr = be16(pt + 2);
	}
	lq_append(out, qnode_of(s.release()));
	return 1;
}

// Parses the buffer from the start; keeps what cannot be decided yet.
int parse(lidarframe_parser *p, float angle_offset, local_queue *out)
{
	int added = 0;
	size_t pos = 0;
	while (pos < p->fill) {
		size_t rem = p->fill - pos;
		const uint8_t *f = p->buf + pos;
		if (!sync_prefix(f, rem)) {
			lost(p, "lidar sync header check failed, skip byte\n");
			pos++;
			continue;
		}
		if (rem < HDR_LEN)
			break; // a sync or header cut by the end of the receive
		size_t len = be16(f + 4);
		if (!possible_length(len)) {
			lost(p, "lidar invalid payload length\n");
			pos++;
			continue;
		}
		if (len > rem) {
			// A sync met while dropping bytes may be false: a good frame that
			// has already arrived behind it does not wait for what it claims.
			if (p->resyncing) {
				size_t q = next_good_frame(p, pos + 1);
				if (q != 0) {
					pos = q;
					continue;
				}
			}
			break; // the rest of the frame comes with a later receive
		}
		if (lidarframe_checksum(f, len - 1) != f[len - 1]) {
			if (p->resyncing) {
				pos++; // a false sync among the bytes being dropped
				continue;
			}
			int next = len < rem ? frame_starts(f + len, rem - len) : -1;
			if (next < 0)
				break; // what follows the frame decides; it comes with a later receive
			say(p, false, "lidar checksum failed, skip bytes\n");
			if (next == 1) {
				pos += len;
			} else {
				p->resyncing = true; // the length was damaged too
				pos++;
			}
			continue;
		}
		p->resyncing = false;
		uint64_t ts = ts_at(p, pos);
		pos += len;
		if (f[6] != OP_POINTS || f[7] != CMD_POINTS) {
			char line[64];
			std::snprintf(line, sizeof(line), "unsupported lidar op=0x%02x cmd=0x%02x\n", f[6],
				      f[7]);
			say(p, false, line);
			continue;
		}
		added += add_segment(p, f, len, ts, angle_offset, out);
	}
	consume(p, pos);
	return added;
}

} // namespace

void lidarframe_init(lidarframe_parser *p)
{
	p->log = nullptr;
	p->log_arg = nullptr;
	lidarframe_reset(p);
}

void lidarframe_reset(lidarframe_parser *p)
{
	p->resyncing = false;
	p->fill = 0;
	p->nmarks = 0;
}

size_t lidarframe_pending(const lidarframe_parser *p)
{
	return p->fill;
}

uint8_t lidarframe_checksum(const uint8_t *b, size_t n)
{
	unsigned sum = 0;
	for (size_t i = 0; i < n; i++)
		sum += b[i];
	return static_cast<uint8_t>(sum);
}

int lidarframe_feed(lidarframe_parser *p, const uint8_t *data, size_t len, uint64_t ts_us,
		    float angle_offset, local_queue *out)
{
	int added = 0;
	while (len > 0) {
		// After a parse at most LIDARFRAME_KEEP_MAX bytes are kept, so there is
		// always room for a whole chunk.
		size_t take = std::min({len, LIDARFRAME_CHUNK, sizeof(p->buf) - p->fill});
		add_mark(p, p->fill, ts_us);
		std::memcpy(p->buf + p->fill, data, take);
		p->fill += take;
		data += take;
		len -= take;
		added += parse(p, angle_offset, out);
	}
	return added;
}
