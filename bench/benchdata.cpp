// Realistic benchmark and seed inputs.
#include "benchdata.h"

#include "base/byteio.h"
#include "records.h"

#include <cmath>

namespace {

// A fixed linear congruential sequence: the same bytes on every run and machine.
struct lcg {
	uint32_t s;
	uint32_t next()
	{
		s = s * 1664525u + 1013904223u;
		return s >> 8;
	}
};

// Distance in metres from the scan centre to the room along beam `deg` of the
// vertical scan plane: walls 2 m in front and behind, floor 1.2 m below, ceiling
// 1.4 m above. Returns the surface hit as well, for its reflectivity.
double room_distance(double deg, int *surface)
{
	const double a = deg * M_PI / 180.0;
	const double dx = std::cos(a), dy = std::sin(a);
	double best = 1e9;
	const double planes[4][3] = {{1, 0, 2.0}, {-1, 0, 2.0}, {0, -1, 1.2}, {0, 1, 1.4}};
	for (int i = 0; i < 4; i++) {
		double along = planes[i][0] * dx + planes[i][1] * dy;
		if (along <= 1e-9)
			continue;
		double t = planes[i][2] / along;
		if (t < best) {
			best = t;
			*surface = i;
		}
	}
	return best;
}

} // namespace

void benchdata_frame(uint16_t scan, uint8_t segm, uint16_t count, std::vector<uint8_t> *out)
{
	lcg r{static_cast<uint32_t>(scan) * 977u + segm};
	const size_t len = 22 + 4 * static_cast<size_t>(count) + 10 + 1;
	const size_t at = out->size();
	out->resize(at + len, 0);
	uint8_t *f = out->data() + at;
	f[0] = f[1] = f[2] = f[3] = 0x02;
	be_put16(f + 4, static_cast<uint16_t>(len));
	f[6] = 0x12;
	f[7] = 0x32;
	be_put16(f + 9, scan);
	f[11] = segm;
	be_put16(f + 12, 100 * BENCHDATA_SCANS_PER_S); // scan rate, 1/100 Hz
	be_put16(f + 14, BENCHDATA_STEP);
	be_put16(f + 16, BENCHDATA_SEGMS * BENCHDATA_POINTS);
	const uint16_t first = static_cast<uint16_t>(segm * BENCHDATA_POINTS);
	be_put16(f + 18, first);
	be_put16(f + 20, count);
	for (uint16_t i = 0; i < count; i++) {
		// The scan starts 135 degrees below the forward beam: the blind sector faces
		// the head's mounting.
		double deg = -135.0 + (first + i) * (BENCHDATA_STEP / 10000.0);
		int surface = 0;
		double d = room_distance(deg, &surface);
		uint32_t noise = r.next();
		uint16_t mm = static_cast<uint16_t>(std::lround(d * 1000.0) + static_cast<int>(noise % 7) - 3);
		if (noise % 31 == 0)
			mm = 0;
		uint16_t attr = static_cast<uint16_t>(60 + 40 * surface + (noise >> 8) % 16);
		be_put16(f + 22 + 4 * i, mm);
		be_put16(f + 24 + 4 * i, attr);
	}
	// The trailer starts with the lidar's own microsecond clock.
	be_put32(f + 22 + 4 * static_cast<size_t>(count),
		 static_cast<uint32_t>(scan) * 50000u + segm * 2272u);
	unsigned sum = 0;
	for (size_t i = 0; i + 1 < len; i++)
		sum += f[i];
	f[len - 1] = static_cast<uint8_t>(sum);
}

void benchdata_scan_frames(uint16_t scan, std::vector<uint8_t> *out)
{
	for (int s = 0; s < BENCHDATA_SEGMS; s++)
		benchdata_frame(scan, static_cast<uint8_t>(s), BENCHDATA_POINTS, out);
}

void benchdata_history(local_queue *history, int n, int64_t interval_us, double deg_per_s, int32_t spr,
		       uint64_t t0_us, int64_t real_off_us)
{
	const double steps_per_us = deg_per_s / 360.0 * spr / 1e6;
	for (int i = 0; i < n; i++) {
		enc_rec *r = rec_enc_alloc();
		if (!r)
			break;
		const uint64_t t = t0_us + static_cast<uint64_t>(i * interval_us);
		// Millisteps from the start of revolution 7, so that the history crosses a
		// revolution boundary as a long one on a real head does.
		const int64_t ms = static_cast<int64_t>(spr) * 1000 * 7 + spr * 990 +
				   static_cast<int64_t>(std::llround(i * interval_us * steps_per_us * 1000.0));
		r->revolution = static_cast<uint32_t>(ms / (static_cast<int64_t>(spr) * 1000));
		r->millisteps = static_cast<uint32_t>(ms % (static_cast<int64_t>(spr) * 1000));
		r->step_mono_us = t;
		r->step_real_us = static_cast<int64_t>(t) + real_off_us;
		r->report_us = static_cast<int64_t>(t);
		lq_append(history, qnode_of(r));
	}
}

void benchdata_free_history(local_queue *history)
{
	while (enc_rec *r = lq_pop<enc_rec>(history))
		rec_enc_free(r);
}
