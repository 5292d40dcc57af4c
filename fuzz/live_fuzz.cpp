// The live feed as ctrlweb runs it: point and camera packets of any content from the
// stream peers (ports 4010 and 4003) through the relay's tap, state messages of any
// bytes, scans beginning, and page clients coming and going, some stalled, some whose
// connection fails, with small queue and history budgets so that frames are dropped.
// The page sends nothing but pings and closes, which the web front answers itself.
//
// Input: one options byte (bits 0-1: clients allowed - 1; 2-4: queue budget 32 << k
// bytes; 5-7: history budget 64 << k bytes), then operations, each an op byte (low 3
// bits: the operation, bit 7: repair the payload's length field) and its operands:
//   0 points packet  u16 length, payload      4 scan begins
//   1 camera packet  u16 length, payload      5 client attaches   kind byte (0 reads,
//   2 other packet   type byte, u16 length,                         1 fails, 2 stalls)
//                    payload                  6 client detaches   index byte
//   3 state          name byte, text to NUL   7 stalled clients read again
//
// Checked, for every client: the first frame is the hello; text frames are valid UTF-8
// (a browser closes the connection on anything else) and JSON objects of a known
// type; a state frame's texts are the published ones, byte for byte when they were
// valid UTF-8; point and picture frames come in publication order, each one exactly
// the frame of an independent encoding of what was published; the losses told only
// grow. A client over the limit is refused with its reason. At the end every client
// still reading receives the last state.
#include "fuzz_util.h"

#include "liverelay.h"

#include "base/byteio.h"

#include <cjson/cJSON.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const STATES[] = {"INIT", "READY", "SCAN", "WATCH", "ERROR", ""};
constexpr size_t MAX_STATES = 200; // stays below the relay's text queue bound
constexpr const char *LAST_MSG = "end of input";

struct published_state {
	std::string state, msg;
};

// What was published, in order; read by the client threads.
struct expected {
	std::mutex mu;
	std::vector<std::vector<uint8_t>> points; // by seq
	std::vector<std::vector<uint8_t>> images; // by seq
	std::vector<published_state> states;
	int max_clients = 0;
};

struct sink {
	expected *exp = nullptr;
	int kind = 0; // 0 reads, 1 fails, 2 stalls until released
	std::mutex mu;
	std::condition_variable cv;
	bool held = false;
	size_t frames = 0;
	long long points_seq = -1, images_seq = -1, state_idx = -1;
	double lost = 0;
	bool got_last = false;

	static int send(void *arg, bool binary, const void *data, size_t len)
	{
		auto *s = static_cast<sink *>(arg);
		std::unique_lock<std::mutex> lk(s->mu);
		s->cv.wait(lk, [s] { return !s->held; });
		if (s->kind == 1 && s->frames >= 1)
			return -1;
		s->check(binary, static_cast<const uint8_t *>(data), len);
		s->frames++;
		return 0;
	}

	void check(bool binary, const uint8_t *p, size_t len)
	{
		if (binary) {
			FUZZ_CHECK(frames > 0);
			FUZZ_CHECK(len >= LIVERELAY_HDR_SIZE);
			const uint8_t kind_byte = p[0];
			FUZZ_CHECK(kind_byte == LIVERELAY_KIND_POINTS || kind_byte == LIVERELAY_KIND_IMAGE);
			const uint32_t seq = le_get32(p + 4);
			long long &last = kind_byte == LIVERELAY_KIND_POINTS ? points_seq : images_seq;
			FUZZ_CHECK(static_cast<long long>(seq) > last);
			last = seq;
			std::lock_guard<std::mutex> g(exp->mu);
			const auto &list = kind_byte == LIVERELAY_KIND_POINTS ? exp->points : exp->images;
			FUZZ_CHECK(seq < list.size());
			FUZZ_CHECK(list[seq].size() == len && std::memcmp(list[seq].data(), p, len) == 0);
			return;
		}
		const std::string text(reinterpret_cast<const char *>(p), len);
		FUZZ_CHECK(valid_utf8(text));
		cJSON *o = cJSON_ParseWithLength(text.data(), text.size());
		FUZZ_CHECK(o != nullptr && cJSON_IsObject(o));
		const char *type = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, "type"));
		FUZZ_CHECK(type != nullptr);
		if (frames == 0) {
			FUZZ_CHECK(std::strcmp(type, "hello") == 0);
			const cJSON *mc = cJSON_GetObjectItemCaseSensitive(o, "max_clients");
			FUZZ_CHECK(cJSON_IsNumber(mc) && mc->valuedouble == exp->max_clients);
		} else if (std::strcmp(type, "lost") == 0) {
			const cJSON *n = cJSON_GetObjectItemCaseSensitive(o, "frames");
			FUZZ_CHECK(cJSON_IsNumber(n) && n->valuedouble > lost);
			lost = n->valuedouble;
		} else {
			FUZZ_CHECK(std::strcmp(type, "state") == 0);
			check_state(o);
		}
		cJSON_Delete(o);
	}

	// A state frame is a later publication than the last one this client saw.
	void check_state(const cJSON *o)
	{
		const char *state = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, "state"));
		const char *msg = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(o, "msg"));
		FUZZ_CHECK(state != nullptr && msg != nullptr);
		FUZZ_CHECK(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(o, "busyfor")));
		FUZZ_CHECK(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(o, "t_us")));
		std::lock_guard<std::mutex> g(exp->mu);
		size_t i = static_cast<size_t>(state_idx + 1);
		for (; i < exp->states.size(); i++) {
			const published_state &ps = exp->states[i];
			if (ps.state != state)
				continue;
			if (valid_utf8(ps.msg) ? ps.msg == msg : std::strlen(msg) > 0 || ps.msg.empty())
				break;
		}
		FUZZ_CHECK(i < exp->states.size());
		state_idx = static_cast<long long>(i);
		if (std::strcmp(msg, LAST_MSG) == 0)
			got_last = true;
	}

	static bool valid_utf8(const std::string &s)
	{
		size_t i = 0;
		while (i < s.size()) {
			const auto c = static_cast<uint8_t>(s[i]);
			size_t n;
			uint32_t cp;
			if (c < 0x80) {
				i++;
				continue;
			} else if ((c & 0xE0) == 0xC0) {
				n = 1;
				cp = c & 0x1F;
			} else if ((c & 0xF0) == 0xE0) {
				n = 2;
				cp = c & 0x0F;
			} else if ((c & 0xF8) == 0xF0) {
				n = 3;
				cp = c & 0x07;
			} else {
				return false;
			}
			if (s.size() - i <= n)
				return false;
			for (size_t k = 1; k <= n; k++) {
				const auto cc = static_cast<uint8_t>(s[i + k]);
				if ((cc & 0xC0) != 0x80)
					return false;
				cp = cp << 6 | (cc & 0x3F);
			}
			static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
			if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
				return false;
			i += n + 1;
		}
		return true;
	}
};

class input {
public:
	input(const uint8_t *d, size_t n) : d_(d), n_(n) {}
	bool empty() const { return n_ == 0; }
	uint8_t byte()
	{
		if (n_ == 0)
			return 0;
		n_--;
		return *d_++;
	}
	std::vector<uint8_t> bytes(size_t want)
	{
		const size_t k = want < n_ ? want : n_;
		std::vector<uint8_t> out(d_, d_ + k);
		d_ += k;
		n_ -= k;
		return out;
	}

private:
	const uint8_t *d_;
	size_t n_;
};

// The frames the page expects for a packet, built from the layout alone.
std::vector<uint8_t> points_frame(uint32_t seq, uint32_t scan, const std::vector<uint8_t> &pl)
{
	const uint16_t count = le_get16(pl.data() + 22);
	std::vector<uint8_t> f(LIVERELAY_HDR_SIZE + size_t{count} * 16);
	f[0] = 1;
	f[1] = 1;
	le_put16(&f[2], 16);
	le_put32(&f[4], seq);
	le_put32(&f[8], scan);
	le_put16(&f[12], le_get16(pl.data() + 16));
	le_put16(&f[14], 0);
	le_put32(&f[16], count);
	le_put32(&f[20], le_get32(pl.data() + 8));
	for (size_t i = 0; i < count; i++) {
		const uint8_t *q = pl.data() + 24 + i * 16;
		uint8_t *o = &f[24 + i * 16];
		for (int k = 0; k < 3; k++) {
			const auto mm = static_cast<int32_t>(le_get32(q + 4 * k));
			le_put32(o + 4 * k, std::bit_cast<uint32_t>(static_cast<float>(mm / 1000.0)));
		}
		le_put32(o + 12, le_get32(q + 12));
	}
	return f;
}

std::vector<uint8_t> image_frame(uint32_t seq, uint32_t scan, const std::vector<uint8_t> &pl)
{
	const size_t n = pl.size() - 32;
	std::vector<uint8_t> f(LIVERELAY_HDR_SIZE + n, 0);
	f[0] = 2;
	f[1] = 1;
	le_put16(&f[2], 1);
	le_put32(&f[4], seq);
	le_put32(&f[8], scan);
	le_put32(&f[16], static_cast<uint32_t>(n));
	if (n > 0)
		std::memcpy(f.data() + LIVERELAY_HDR_SIZE, pl.data() + 32, n);
	return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	input in(data, size);
	const uint8_t o = in.byte();
	liverelay_opts opts;
	opts.max_clients = 1 + (o & 3);
	opts.client_queue_bytes = size_t{32} << ((o >> 2) & 7);
	opts.history_bytes = size_t{64} << ((o >> 5) & 7);
	expected exp;
	exp.max_clients = opts.max_clients;
	liverelay *lr = liverelay_create(opts);
	FUZZ_CHECK(lr != nullptr);

	struct attached {
		std::unique_ptr<sink> s;
		liverelay_client *c;
	};
	std::vector<attached> clients;
	uint32_t scan = 0;
	auto release = [](sink &s) {
		std::lock_guard<std::mutex> g(s.mu);
		s.held = false;
		s.cv.notify_all();
	};
	auto publish_state = [&](const char *state, const std::string &msg) {
		{
			std::lock_guard<std::mutex> g(exp.mu);
			exp.states.push_back({state, msg});
		}
		liverelay_publish_state(lr, state, "", msg.c_str(), 1234);
	};

	while (!in.empty()) {
		const uint8_t op = in.byte();
		const bool repair = (op & 0x80) != 0;
		switch (op & 7) {
		case 0:
		case 1:
		case 2: {
			pkt_hdr h;
			h.msg = (op & 7) == 0 ? PKT_MSG_PTS : (op & 7) == 1 ? PKT_MSG_IMG : in.byte();
			size_t want = in.byte();
			want |= size_t{in.byte()} << 8;
			std::vector<uint8_t> pl = in.bytes(want);
			if (repair && h.msg == PKT_MSG_PTS && pl.size() >= 24) {
				const size_t count = (pl.size() - 24) / 16;
				le_put16(&pl[22], static_cast<uint16_t>(count));
				pl.resize(24 + count * 16);
			} else if (repair && h.msg == PKT_MSG_IMG && pl.size() >= 32) {
				le_put32(&pl[28], static_cast<uint32_t>(pl.size() - 32));
			}
			{
				std::lock_guard<std::mutex> g(exp.mu);
				if (h.msg == PKT_MSG_PTS && pl.size() >= 24 &&
				    pl.size() - 24 == size_t{le_get16(pl.data() + 22)} * 16)
					exp.points.push_back(points_frame(static_cast<uint32_t>(exp.points.size()), scan, pl));
				else if (h.msg == PKT_MSG_IMG && pl.size() >= 32 && pl.size() - 32 == le_get32(pl.data() + 28))
					exp.images.push_back(image_frame(static_cast<uint32_t>(exp.images.size()), scan, pl));
			}
			h.len = static_cast<uint32_t>(pl.size());
			liverelay_tap(lr, h, pl.data(), static_cast<uint32_t>(pl.size()));
			break;
		}
		case 3: {
			const char *state = STATES[in.byte() % (sizeof STATES / sizeof STATES[0])];
			std::string msg;
			for (uint8_t c; !in.empty() && (c = in.byte()) != 0 && msg.size() < 200;)
				msg.push_back(static_cast<char>(c));
			if (exp.states.size() < MAX_STATES)
				publish_state(state, msg);
			break;
		}
		case 4:
			liverelay_begin_scan(lr);
			scan++;
			break;
		case 5: {
			auto s = std::make_unique<sink>();
			s->exp = &exp;
			s->kind = in.byte() % 3;
			s->held = s->kind == 2;
			std::string reason;
			liverelay_client *c = liverelay_attach(lr, sink::send, s.get(), "fuzz", &reason);
			if (static_cast<int>(clients.size()) >= opts.max_clients) {
				FUZZ_CHECK(c == nullptr);
				FUZZ_CHECK(reason == "live view full: at most " + std::to_string(opts.max_clients) + " clients");
			} else {
				FUZZ_CHECK(c != nullptr);
				clients.push_back({std::move(s), c});
			}
			break;
		}
		case 6: {
			const uint8_t i = in.byte();
			if (clients.empty())
				break;
			attached &a = clients[i % clients.size()];
			release(*a.s);
			liverelay_detach(lr, a.c);
			clients.erase(clients.begin() + static_cast<long>(i % clients.size()));
			break;
		}
		case 7:
			for (attached &a : clients)
				release(*a.s);
			break;
		}
	}

	for (attached &a : clients)
		release(*a.s);
	publish_state("READY", LAST_MSG);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	for (attached &a : clients) {
		if (a.s->kind == 1)
			continue;
		for (;;) {
			{
				std::lock_guard<std::mutex> g(a.s->mu);
				if (a.s->got_last)
					break;
			}
			FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
			std::this_thread::sleep_for(std::chrono::microseconds(50));
		}
	}
	FUZZ_CHECK(liverelay_get_stats(lr).clients == static_cast<int>(clients.size()));
	for (attached &a : clients)
		liverelay_detach(lr, a.c);
	liverelay_destroy(lr);
	return 0;
}
