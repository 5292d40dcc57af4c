// ctrlweb's serial receive: the frame scan over what the control board sends, the
// board's frames made by the simulator's board code.
#include "boardproto.h"
#include "sercmd/sercmd.h"
#include "sercmd/sercmd_frame.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// range(0) bytes of the board's traffic: State reports with a Param report and an
// acknowledgement now and then, as a loop that polls both sends them.
std::vector<uint8_t> board_bytes(size_t want)
{
	boardproto_state st{};
	st.st = 2;
	st.turn = 1;
	st.tempre = 36.5;
	st.sw[0] = 12;
	st.sw[1] = 'A';
	st.sw[2] = 'X';
	boardproto_param par{};
	par.gear = 50;
	par.elec_gear = 4;
	par.limit_max = 180;
	par.limit_min = -180;
	par.learn = 12345;
	par.learn_base = 100;
	par.heater_on = 5;
	par.heater_off = 10;

	std::vector<uint8_t> out;
	for (int i = 0; out.size() < want; i++) {
		uint8_t f[BOARDPROTO_PARAM_LEN];
		size_t n;
		if (i % 10 == 9) {
			n = boardproto_param_frame(&par, f);
		} else if (i % 10 == 4) {
			n = boardproto_ack(0, f);
		} else {
			st.angle = -90.0 + 0.1 * i;
			n = boardproto_state_frame(&st, f);
		}
		out.insert(out.end(), f, f + n);
	}
	out.resize(want);
	return out;
}

// 16: one State report per read, the usual case; 4096: a full receive buffer after
// the reader fell behind.
void BM_SercmdScan(benchmark::State &state)
{
	const std::vector<uint8_t> bytes = board_bytes(static_cast<size_t>(state.range(0)));
	uint64_t now = 1000000;
	for (auto _ : state) {
		sercmd_scan_result r = sercmd_scan(bytes.data(), bytes.size(), now++);
		if (!r.has_state || !r.err.empty()) {
			state.SkipWithError("the board's frames did not scan cleanly");
			break;
		}
		benchmark::DoNotOptimize(r);
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_SercmdScan)->Arg(BOARDPROTO_STATE_LEN)->Arg(SERCMD_RXBUF_SIZE);

} // namespace

BENCHMARK_MAIN();
