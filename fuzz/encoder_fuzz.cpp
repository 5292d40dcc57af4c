// The encoder device's records as sensorhub takes them: the 20-byte geometry record of
// the start-up ioctl through its check, then 69-byte event records read from the device
// in reads of any size, through the history rule and the head angle lookups that the
// lidar segments and camera frames make. A faulty or foreign device can send anything.
//
// Input: the 20-byte geometry record, a receive-size control byte, then the bytes the
// device delivers.
#include "fuzz_util.h"

#include "encoder.h"
#include "headangle.h"
#include "records.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

FILE *devnull()
{
	static FILE *f = std::fopen("/dev/null", "we");
	return f;
}

void check_lookups(const local_queue *history, const enc_rec *r, int32_t spr)
{
	// The operator sets the head's zero anywhere in the revolution.
	const double zero_steps = (r->revolution & 1) ? spr / 2.0 : 0.0;
	// A segment or frame stamped at, around and between the step times.
	const int64_t around[] = {0, -1, 1, -500000, 500000};
	for (int64_t d : around) {
		int64_t real = r->step_real_us + d;
		int64_t mono = static_cast<int64_t>(r->step_mono_us & INT64_MAX) + d;
		for (int use_mono : {0, 1}) {
			int32_t ms = interp_millisteps_by_syncts(history, use_mono ? mono : real, use_mono, spr);
			FUZZ_CHECK(ms >= -1 && ms < static_cast<int64_t>(spr) * 1000);
			if (ms >= 0) {
				int32_t arcsec = calc_arcsec(ms, spr, zero_steps);
				FUZZ_CHECK(arcsec == -1 || (arcsec >= -180 * 3600 && arcsec <= 180 * 3600));
			}
		}
	}
	int32_t arcsec = calc_arcsec(r->millisteps, spr, zero_steps);
	FUZZ_CHECK(arcsec == -1 || (arcsec >= -180 * 3600 && arcsec <= 180 * 3600));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < ENCODER_CONFIG_SIZE + 1)
		return 0;
	encoder_config cfg;
	encoder_config_decode(data, &cfg);
	if (encoder_check_config(&cfg, devnull(), devnull()) != 0) {
		FUZZ_CHECK(cfg.steps_per_revolution == 0 || cfg.steps_per_revolution > ENCODER_SPR_MAX);
		return 0;
	}
	const auto spr = static_cast<int32_t>(cfg.steps_per_revolution);
	fuzz_chunks chunks(data[ENCODER_CONFIG_SIZE]);
	data += ENCODER_CONFIG_SIZE + 1;
	size -= ENCODER_CONFIG_SIZE + 1;

	int p[2];
	if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
		return 0;
	unique_fd rd(p[0]), wr(p[1]);
	local_queue history;
	int64_t last_enc_us = 0;
	size_t events = 0;
	while (size > 0) {
		size_t n = chunks.next(size);
		ssize_t w = ::write(wr.get(), data, n);
		FUZZ_CHECK(w == static_cast<ssize_t>(n));
		data += n;
		size -= n;
		// The device delivers whole records; a read takes at most five.
		for (;;) {
			encoder_event ev[ENCODER_EVENTS_PER_READ];
			int nev = -1;
			ssize_t got = encoder_read_events(rd.get(), ev, &nev);
			if (got == -EAGAIN)
				break;
			FUZZ_CHECK(got > 0 && static_cast<size_t>(got) <= ENCODER_READ_SIZE);
			FUZZ_CHECK(nev == static_cast<int>(static_cast<size_t>(got) / ENCODER_EVENT_SIZE));
			for (int i = 0; i < nev; i++) {
				// `last` points at the last record's `next`, where the record begins.
				const enc_rec *before =
					history.first ? qrecord<enc_rec>(reinterpret_cast<qnode *>(history.last)) : nullptr;
				uint64_t before_step = before ? before->step_mono_us : 0;
				encoder_rule_out out;
				if (encoder_apply_event(&history, &ev[i], &last_enc_us, &out) != 0)
					continue;
				events++;
				// Step times in the history only ever rise: a repeated report
				// refreshes the last record and adds none.
				if (out.added) {
					FUZZ_CHECK(!before || out.added->step_mono_us > before_step);
					FUZZ_CHECK(out.to_calc == out.added);
				}
				FUZZ_CHECK(static_cast<size_t>(history.count) <= events);
				const enc_rec *last = qrecord<enc_rec>(reinterpret_cast<qnode *>(history.last));
				check_lookups(&history, last, spr);
			}
		}
	}
	while (enc_rec *r = lq_pop<enc_rec>(&history))
		rec_enc_free(r);
	return 0;
}
