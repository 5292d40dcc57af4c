// The operator's JSON API (ctrlweb's request handling) with arbitrary bodies, on the
// control context of the unit tests' simulated station with recording fake links.
//
// Input: endpoint byte, state byte, situation byte, then the request body.
//   endpoint bits 0-3: one of the paths below; bit 4: GET instead of POST;
//   state:             the machine's state (mod 7) and, in the high nibble, busy_for;
//   situation bit 0:   the sensor status is stale; bit 1: the board status is stale;
//             bit 2:   no Param report yet; bit 3: every sensor request fails.
#include "fuzz_util.h"

#include "config/qor_config.h"
#include "ctrl_fakes.h"
#include "ctrlapi.h"
#include "devident.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const char *const URIS[] = {
	"/",
	"/api/get_config",
	"/api/device_info",
	"/api/device_status",
	"/api/config_network",
	"/api/update_control",
	"/api/control_scan",
	"/api/update_calib_parameters",
	"/api/nothing_here",
};
constexpr size_t NURIS = sizeof URIS / sizeof URIS[0];

qor_config g_base;

bool is_post_only(const char *uri)
{
	return std::strcmp(uri, "/api/config_network") == 0 || std::strcmp(uri, "/api/update_control") == 0 ||
	       std::strcmp(uri, "/api/control_scan") == 0 ||
	       std::strcmp(uri, "/api/update_calib_parameters") == 0;
}

struct json_deleter {
	void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// The station's example configuration is the record the API starts from, so that a
	// save writes a file that the loader's rules accept.
	setenv("QOR_CONFIG_FILE", QOR_CONFIG_EXAMPLE, 1);
	char err[QOR_CONFIG_ERR_SIZE];
	if (qor_config_load(&g_base, err, sizeof err) != 0) {
		std::fprintf(stderr, "%s\n", err);
		std::abort();
	}
	const std::string &dir = fuzz_scratch_dir();
	setenv("QOR_CONFIG_FILE", (dir + "/config.json").c_str(), 1);
	setenv("HOME", dir.c_str(), 1);
	setenv(DEVIDENT_OTP_ENV, (dir + "/otp").c_str(), 1);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	const char *uri = URIS[(data[0] & 0x0F) % NURIS];
	const char *method = data[0] & 0x10 ? "GET" : "POST";
	const char *body = reinterpret_cast<const char *>(data + 3);
	const size_t body_len = size - 3;

	auto sim = std::make_unique<ctrl_sim>();
	sim->cfg = g_base;
	sim->force(data[1] % 7, (data[1] >> 4) % 7);
	if (data[2] & 1)
		sim->sensor.ts_us = sim->now - 5000000;
	if (data[2] & 2)
		sim->board.ts_us = static_cast<uint64_t>(sim->now - 5000000);
	if (data[2] & 4)
		sim->param.ts_us = 0;
	if (data[2] & 8)
		sim->links.request_rc = 5;
	const qor_config before = sim->cfg;

	ctrlapi_reply reply;
	const bool handled = ctrlapi_handle(&sim->ctx, method, uri, body, body_len, sim->now, &reply);
	// Declined only for an unknown path or a POST-only path asked with GET: the web
	// front then answers 404.
	FUZZ_CHECK(handled == !(std::strcmp(uri, "/api/nothing_here") == 0 ||
				(is_post_only(uri) && std::strcmp(method, "POST") != 0)));
	FUZZ_CHECK(sim->ctx.state >= STATE_ERROR && sim->ctx.state <= STATE_WATCH);
	FUZZ_CHECK(strnlen(sim->ctx.msg, sizeof sim->ctx.msg) < sizeof sim->ctx.msg);
	if (!handled)
		return 0;
	FUZZ_CHECK(!reply.body.empty());
	FUZZ_CHECK(reply.status == 200 || reply.status == 400 || reply.status == 500);
	if (reply.headers != CTRLAPI_JSON_HEADER)
		return 0;

	json_ptr doc(cJSON_Parse(reply.body.c_str()));
	FUZZ_CHECK(doc && cJSON_IsObject(doc.get()));
	if (std::strcmp(uri, "/api/get_config") == 0)
		return 0;
	cJSON *code = cJSON_GetObjectItemCaseSensitive(doc.get(), "code");
	FUZZ_CHECK(cJSON_IsNumber(code) && cJSON_IsString(cJSON_GetObjectItemCaseSensitive(doc.get(), "msg")));

	const bool changes_config = std::strcmp(uri, "/api/update_control") == 0 ||
				    std::strcmp(uri, "/api/update_calib_parameters") == 0;
	if (!changes_config)
		return 0;
	if (code->valueint != 0) {
		// A refused change leaves the record in force as it was.
		FUZZ_CHECK(fuzz_same_config(sim->cfg, before, true));
		return 0;
	}
	// An accepted change is saved, and every program loads the same record at its
	// next start.
	qor_config saved;
	char err[QOR_CONFIG_ERR_SIZE];
	if (qor_config_load(&saved, err, sizeof err) != 0) {
		std::fprintf(stderr, "configuration saved by %s does not load: %s\n", uri, err);
		FUZZ_CHECK(!"an accepted change loads again");
	}
	FUZZ_CHECK(fuzz_same_config(saved, sim->cfg, false));
	const auto &c = sim->cfg.control;
	FUZZ_CHECK(c.scan_stop_angle - c.scan_start_angle >= 5.0);
	return 0;
}
