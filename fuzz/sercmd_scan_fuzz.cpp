// The serial frame scan (ctrlweb's and sercon's intake of the control board's bytes),
// run as the link's reader runs it: reads of arbitrary size into its fixed receive
// buffer, a scan after each, the unconsumed tail moved to the front.
//
// Input: receive-size control, then the bytes of the line.
#include "fuzz_util.h"

#include "sercmd/sercmd.h"
#include "sercmd/sercmd_frame.h"

#include <cstring>
#include <string>

namespace {

// The longest frame: its length lives in 5 bits.
constexpr size_t FRAME_MAX = 31;

bool same_state(const sercmd_state &a, const sercmd_state &b)
{
	return a.st == b.st && a.turn == b.turn && std::memcmp(&a.angle, &b.angle, sizeof a.angle) == 0 &&
	       std::memcmp(&a.tempre, &b.tempre, sizeof a.tempre) == 0 && a.sw[0] == b.sw[0] &&
	       a.sw[1] == b.sw[1] && a.sw[2] == b.sw[2] && a.err == b.err;
}

bool same_param(const sercmd_param &a, const sercmd_param &b)
{
	return a.gear == b.gear && a.elec_gear == b.elec_gear &&
	       std::memcmp(a.limit, b.limit, sizeof a.limit) == 0 && a.learn[0] == b.learn[0] &&
	       a.learn[1] == b.learn[1] && std::memcmp(a.heater, b.heater, sizeof a.heater) == 0;
}

void check_lines(const std::string &s)
{
	FUZZ_CHECK(s.empty() || s.back() == '\n');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	fuzz_chunks chunks(data[0]);
	const uint8_t *in = data + 1;
	const size_t n = size - 1;

	// The same bytes in one scan: where the reads were cut must not matter.
	const sercmd_scan_result whole = sercmd_scan(in, n, 1);
	FUZZ_CHECK(whole.used <= n && n - whole.used < FRAME_MAX);

	static uint8_t rxbuf[SERCMD_RXBUF_SIZE];
	size_t rxlen = 0, off = 0;
	uint64_t now = 1000;
	std::string out, err;
	sercmd_scan_result last;
	while (off < n) {
		size_t take = chunks.next(n - off);
		if (take > sizeof rxbuf - rxlen)
			take = sizeof rxbuf - rxlen;
		FUZZ_CHECK(take > 0);
		std::memcpy(rxbuf + rxlen, in + off, take);
		rxlen += take;
		off += take;
		sercmd_scan_result r = sercmd_scan(rxbuf, rxlen, now);
		FUZZ_CHECK(r.used <= rxlen);
		// The kept tail is shorter than a frame, so the buffer never fills.
		FUZZ_CHECK(rxlen - r.used < FRAME_MAX);
		check_lines(r.out);
		check_lines(r.err);
		out += r.out;
		err += r.err;
		if (r.has_state) {
			FUZZ_CHECK(r.state.ts_us == now);
			last.has_state = true;
			last.state = r.state;
		}
		if (r.has_param) {
			FUZZ_CHECK(r.param.ts_us == now);
			last.has_param = true;
			last.param = r.param;
		}
		if (r.has_ack) {
			FUZZ_CHECK(r.ack.ts_us == now);
			last.has_ack = true;
			last.ack = r.ack;
		}
		std::memmove(rxbuf, rxbuf + r.used, rxlen - r.used);
		rxlen -= r.used;
		now += 1000;
	}
	FUZZ_CHECK(rxlen == n - whole.used);
	FUZZ_CHECK(out == whole.out && err == whole.err);
	FUZZ_CHECK(last.has_state == whole.has_state && last.has_param == whole.has_param &&
		   last.has_ack == whole.has_ack);
	if (whole.has_state)
		FUZZ_CHECK(same_state(last.state, whole.state));
	if (whole.has_param)
		FUZZ_CHECK(same_param(last.param, whole.param));
	if (whole.has_ack)
		FUZZ_CHECK(last.ack.code == whole.ack.code);
	FUZZ_CHECK(sercmd_scan(nullptr, n, 1).used == 0);
	return 0;
}
