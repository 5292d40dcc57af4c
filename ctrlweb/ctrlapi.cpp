// The operator's JSON API on port 4000.
#include "ctrlapi.h"

#include "base/version.h"
#include "config/qor_config.h"
#include "devident.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Lets json_ptr free a cJSON tree on every return path.
struct json_deleter {
	void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

struct text_deleter {
	void operator()(char *p) const { free(p); }
};
using text_ptr = std::unique_ptr<char, text_deleter>;

// The compiler checks the arguments against the format. Text longer than 255 bytes is cut by
// vsnprintf, which still ends it with a NUL.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

// A JSON reply: HTTP 200 whatever the code, the object printed compactly with
// `code` and `msg` as its last keys.
void reply_json(ctrlapi_reply *r, cJSON *obj, int code, const std::string &msg)
{
	cJSON_AddNumberToObject(obj, "code", code);
	cJSON_AddStringToObject(obj, "msg", msg.c_str());
	// The printed text is heap memory that text_ptr frees. If printing fails, the reply body is
	// empty.
	text_ptr text(cJSON_PrintUnformatted(obj));
	r->status = 200;
	r->headers = CTRLAPI_JSON_HEADER;
	r->body = text ? text.get() : "";
}

// The reply carries only the two keys, for example {"code":400,"msg":"..."}.
void reply_result(ctrlapi_reply *r, int code, const std::string &msg)
{
	json_ptr obj(cJSON_CreateObject());
	reply_json(r, obj.get(), code, msg);
}

// Sent without the JSON header; used for errors that are not in the code/msg form.
void reply_plain(ctrlapi_reply *r, int status, const char *body)
{
	r->status = status;
	r->headers = nullptr;
	r->body = body;
}

// Adds the first n values as a JSON array of numbers.
void add_numbers(cJSON *obj, const char *key, const double *v, int n)
{
	cJSON_AddItemToObject(obj, key, cJSON_CreateDoubleArray(v, n));
}

// The model text from the board's two letters, as a C format of "QOR-%c%c"
// shows them: a NUL letter ends the text there. Only a byte that would leave
// the reply without valid UTF-8 (above 0x7f on its own) shows as '?'; control
// bytes are valid JSON once escaped.
std::string model_text(int first, int second)
{
	std::string text = "QOR-";
	for (int v : {first, second}) {
		if (v == 0)
			break;
		// For example, 65 and 0 give "QOR-A". A value of 0xE9, or any negative value, gives '?' in
		// its place.
		text += v > 0 && v < 0x80 ? static_cast<char>(v) : '?';
	}
	return text;
}

// ---- GET endpoints ---------------------------------------------------------

void api_get_config(control_ctx *c, ctrlapi_reply *r)
{
	text_ptr text(qor_config_dump_to_json(c->config));
	if (!text) {
		reply_plain(r, 500, "dump config error");
		return;
	}
	r->status = 200;
	r->headers = CTRLAPI_JSON_HEADER;
	r->body = text.get();
}

void api_device_info(control_ctx *c, int64_t now, ctrlapi_reply *r)
{
	const sensor_reply *s = c->sensor;
	const sercmd_state *bs = c->board_state;
	const sercmd_param *bp = c->board_param;
	const qor_config *cfg = c->config;

	// The checks run in order, and the first that fails sends 503: sensor status fresh, board
	// status fresh, then board parameters received at all (ts_us not 0).
	if (!ctrlstate_sensor_fresh(c, now)) {
		reply_result(r, 503, "collect status timeout");
		return;
	}
	if (!ctrlstate_board_fresh(c, now)) {
		reply_result(r, 503, "control board status timeout");
		return;
	}
	if (bp->ts_us == 0) {
		reply_result(r, 503, "control board params timeout");
		return;
	}

	json_ptr root(cJSON_CreateObject());
	// sw[0] is in tenths, for example 12 gives "v1.2". The same text fills both "hwver" and
	// "control.swver".
	std::string board_ver = format("v%.1f", bs->sw[0] * 0.1);

	cJSON *dev = cJSON_AddObjectToObject(root.get(), "device");
	cJSON_AddStringToObject(dev, "model", model_text(bs->sw[1], bs->sw[2]).c_str());
	// The configured serial joined by "-" to the device's own suffix.
	cJSON_AddStringToObject(dev, "sn", (std::string(cfg->control.sn) + "-" + devident_serial_suffix()).c_str());
	cJSON_AddStringToObject(dev, "hwver", board_ver.c_str());
	cJSON_AddStringToObject(dev, "swver", qor_version());
	cJSON_AddStringToObject(dev, "network", devident_network().c_str());

	cJSON *enc = cJSON_AddObjectToObject(root.get(), "encoder");
	cJSON_AddNumberToObject(enc, "resolution", s->pulses_per_revolution);
	cJSON_AddNumberToObject(enc, "multi", s->steps_per_period);
	// An encoder counts as aligned whenever its zero offset is not exactly 0.0.
	cJSON_AddBoolToObject(enc, "aligned", s->zero_degs != 0.0);
	cJSON_AddNumberToObject(enc, "aligned_raw", s->zero_degs);

	cJSON *ldr = cJSON_AddObjectToObject(root.get(), "lidar");
	cJSON_AddStringToObject(ldr, "model", cfg->lidar.type);
	cJSON_AddStringToObject(ldr, "ip", cfg->lidar.ip);
	cJSON_AddNumberToObject(ldr, "port", cfg->lidar.port);
	cJSON_AddBoolToObject(ldr, "online", s->ldr_active != 0);
	add_numbers(ldr, "valid_zone", cfg->lidar.valid_zone, 2);

	cJSON *cam = cJSON_AddObjectToObject(root.get(), "camera");
	cJSON_AddStringToObject(cam, "model", cfg->camera.type);
	cJSON_AddStringToObject(cam, "device", cfg->camera.device);
	cJSON_AddNumberToObject(cam, "width", cfg->camera.width);
	cJSON_AddNumberToObject(cam, "height", cfg->camera.height);
	cJSON_AddNumberToObject(cam, "capture_fps", cfg->camera.fps);

	cJSON *ctl = cJSON_AddObjectToObject(root.get(), "control");
	cJSON_AddStringToObject(ctl, "swver", board_ver.c_str());
	cJSON_AddNumberToObject(ctl, "scan_speed", cfg->control.scan_speed);
	cJSON_AddNumberToObject(ctl, "zero_speed", cfg->control.zero_speed);
	cJSON_AddNumberToObject(ctl, "scan_start_angle", cfg->control.scan_start_angle);
	cJSON_AddNumberToObject(ctl, "scan_stop_angle", cfg->control.scan_stop_angle);
	cJSON_AddNumberToObject(ctl, "watching_angle", cfg->control.watching_angle);
	cJSON_AddNumberToObject(ctl, "limit_soft_max", bp->limit[0]);
	cJSON_AddNumberToObject(ctl, "limit_soft_min", bp->limit[1]);
	cJSON_AddNumberToObject(ctl, "motor_decl_ratio", bp->gear);
	cJSON_AddNumberToObject(ctl, "motor_elec_gears", bp->elec_gear);
	cJSON_AddNumberToObject(ctl, "selfcheck_base", bp->learn[1]);
	cJSON_AddNumberToObject(ctl, "selfcheck_param", bp->learn[0]);

	cJSON *par = cJSON_AddObjectToObject(root.get(), "parameters");
	cJSON *plidar = cJSON_AddObjectToObject(par, "lidar");
	cJSON_AddNumberToObject(plidar, "lidar_offset_hori", s->p_offset_hori);
	cJSON_AddNumberToObject(plidar, "lidar_offset_vert", s->p_offset_vert);
	add_numbers(plidar, "lidar_rot", s->p_rot, 9);
	// The camera part has no parameters yet; it is sent as an empty object.
	cJSON_AddObjectToObject(par, "camera");
	cJSON *b2w = cJSON_AddObjectToObject(par, "body2world");
	add_numbers(b2w, "b2w_rot", cfg->calculate.b2w_rot, 9);
	add_numbers(b2w, "b2w_offset", cfg->calculate.b2w_offset, 3);

	reply_json(r, root.get(), 0, "OK");
}

void add_sensor_status(cJSON *root, const char *key, const char *what, bool status_fresh, bool active)
{
	// `msg` stays empty while the sensor is active. If the sensor is inactive, a fresh status
	// means the sensor reports no data, for example "lidar data timeout"; a stale status means
	// "cannot get lidar state".
	cJSON *o = cJSON_AddObjectToObject(root, key);
	cJSON_AddBoolToObject(o, "online", active);
	std::string msg;
	if (!active)
		msg = status_fresh ? format("%s data timeout", what) : format("cannot get %s state", what);
	cJSON_AddStringToObject(o, "msg", msg.c_str());
}

void api_device_status(control_ctx *c, int64_t now, ctrlapi_reply *r)
{
	const sensor_reply *s = c->sensor;
	// Called before the freshness tests so that they and the scan state see its result.
	ctrlstate_check_valid(c, now);
	bool sfresh = ctrlstate_sensor_fresh(c, now);
	// Every sensor shows online only when the status itself is fresh, whatever its flags say.
	bool enc_on = sfresh && s->enc_active;
	bool board_on = ctrlstate_board_fresh(c, now);

	json_ptr root(cJSON_CreateObject());
	// `now` is in microseconds, so 3500000 gives an uptime of 3.5.
	cJSON_AddNumberToObject(root.get(), "uptime", static_cast<double>(now) / 1e6);

	add_sensor_status(root.get(), "encoder", "encoder", sfresh, enc_on);
	if (enc_on) {
		// The angle fields are added only while the encoder is online.
		cJSON *enc = cJSON_GetObjectItemCaseSensitive(root.get(), "encoder");
		cJSON_AddNumberToObject(enc, "latest_angle", s->angle_degs);
		cJSON_AddNumberToObject(enc, "zero_degs", s->zero_degs);
	}
	add_sensor_status(root.get(), "lidar", "lidar", sfresh, sfresh && s->ldr_active);
	add_sensor_status(root.get(), "camera", "camera", sfresh, sfresh && s->cam_active);

	cJSON *ctl = cJSON_AddObjectToObject(root.get(), "control");
	cJSON_AddBoolToObject(ctl, "online", board_on);
	cJSON_AddStringToObject(ctl, "msg", board_on ? "" : "cannot get control state");
	// The board's angle is sent even while the board is offline, and then it is its last known
	// value.
	cJSON_AddNumberToObject(ctl, "angle_degs", c->board_state->angle);

	cJSON *scan = cJSON_AddObjectToObject(root.get(), "scan");
	cJSON_AddStringToObject(scan, "state", ctrlstate_name(c->state));
	const char *busyfor = "";
	// Set only while busy and when the state has a name; otherwise the text stays empty.
	if (c->state == STATE_BUSY && ctrlstate_name(c->busy_for))
		busyfor = ctrlstate_name(c->busy_for);
	cJSON_AddStringToObject(scan, "busyfor", busyfor);
	cJSON_AddStringToObject(scan, "msg", c->msg);

	reply_json(r, root.get(), 0, "OK");
}

// ---- POST endpoints --------------------------------------------------------

// The object under `key`, or nullptr (with the refusal already set).
cJSON *need_object(const cJSON *doc, const char *key, ctrlapi_reply *r)
{
	cJSON *o = cJSON_GetObjectItem(doc, key);
	if (!cJSON_IsObject(o)) {
		// reply_result fills the reply, so callers only return when this gives nullptr.
		reply_result(r, 400, format("Filed '%s' not found or is not object", key));
		return nullptr;
	}
	return o;
}

void api_config_network(const cJSON *doc, ctrlapi_reply *r)
{
	cJSON *net = need_object(doc, "network", r);
	if (!net)
		return;

	// The default is 24 when the key is absent. A value that is not a number becomes 0 and fails
	// the range test. For example, 16 is accepted and 25 is refused.
	int cidr = 24;
	cJSON *jcidr = cJSON_GetObjectItem(net, "cidr");
	if (jcidr) {
		cidr = cJSON_IsNumber(jcidr) ? jcidr->valueint : 0;
		if (cidr < 8 || cidr > 24) {
			reply_result(r, 400, "network.cidr is not valid, must be in [8 - 24]");
			return;
		}
	}
	cJSON *jip = cJSON_GetObjectItem(net, "ip");
	struct in_addr addr;
	// inet_pton with AF_INET accepts only a dotted IPv4 address.
	if (!cJSON_IsString(jip) || inet_pton(AF_INET, jip->valuestring, &addr) != 1) {
		reply_result(r, 400, "network.ip is not valid address");
		return;
	}
	if (strstr(jip->valuestring, "192.168.0.")) {
		reply_result(r, 400, "network.ip should not use reserved ip range[192.168.0.x]");
		return;
	}

	std::string setting = format("%s/%d", jip->valuestring, cidr);
	printf("HTTP request add ip address '%s'\n", setting.c_str());
	setting += "\n";
	int err = 0;
	// On failure `err` carries the system error, which goes into the reply.
	if (dump_str_to_file(devident_network_path().c_str(), setting.c_str(), &err) < 0) {
		reply_result(r, 500, format("config network address failed, %s", strerror(err)));
		return;
	}
	reply_result(r, 0, "need reboot to apply");
}

// Saves the configuration; on failure puts the previous record back so that
// a refused change is neither used by the state machine nor written by a
// later unrelated save.
bool save_or_restore(control_ctx *c, const qor_config &before, ctrlapi_reply *r)
{
	// qor_config_save fills `msg` with the reason when it fails.
	char msg[QOR_CONFIG_SAVE_MSG_SIZE] = "";
	if (!qor_config_save(c->config, msg, sizeof(msg))) {
		*c->config = before;
		reply_result(r, 500, msg);
		return false;
	}
	return true;
}

void api_update_control(control_ctx *c, const cJSON *doc, int64_t now, ctrlapi_reply *r)
{
	cJSON *sec = need_object(doc, "control", r);
	if (!sec)
		return;

	// The request is checked and merged on this copy; the live configuration is untouched until
	// every check passes.
	qor_config next = *c->config;
	struct {
		const char *key;
		double lo, hi;
		double *field;
	} keys[] = {
		{"scan_speed", 0.5, 20.0, &next.control.scan_speed},
		{"zero_speed", 0.5, 120.0, &next.control.zero_speed},
		{"scan_start_angle", -180.0, 180.0, &next.control.scan_start_angle},
		{"scan_stop_angle", -180.0, 180.0, &next.control.scan_stop_angle},
		{"watching_angle", -180.0, 180.0, &next.control.watching_angle},
	};
	// Every key is checked on a copy first: a refused request changes nothing.
	for (const auto &k : keys) {
		cJSON *v = cJSON_GetObjectItem(sec, k.key);
		if (!v)
			continue;
		if (!cJSON_IsNumber(v)) {
			reply_result(r, 400, format("Field '%s.%s' is not number", "control", k.key));
			return;
		}
		// Written as a negated range test so that a NaN fails too.
		if (!(v->valuedouble >= k.lo && v->valuedouble <= k.hi)) {
			reply_result(r, 400, format("Filed '%s.%s' out of limits", "control", k.key));
			return;
		}
		*k.field = v->valuedouble;
	}
	// The check runs on the merged values, so a request that changes only one angle is checked
	// against the stored other one. For example, start -90 and stop -87 differ by 3 and are
	// refused.
	if (next.control.scan_stop_angle - next.control.scan_start_angle < 5.0) {
		reply_result(r, 400, "Invalid range of scan start/top angle");
		return;
	}

	// The new values go into the live record before saving because qor_config_save writes
	// c->config; save_or_restore puts `before` back if the save fails.
	qor_config before = *c->config;
	*c->config = next;
	if (!save_or_restore(c, before, r))
		return;

	// A new start angle moves the resting head there.
	if (next.control.scan_start_angle != before.control.scan_start_angle)
		ctrlstate_start_angle_changed(c, now);
	reply_result(r, 0, "ok");
}

void api_control_scan(control_ctx *c, const cJSON *doc, int64_t now, ctrlapi_reply *r)
{
	cJSON *jcmd = cJSON_GetObjectItem(doc, "cmd");
	if (!cJSON_IsString(jcmd)) {
		reply_result(r, 400, format("Filed '%s' not found or is not string", "cmd"));
		return;
	}
	const char *cmd = jcmd->valuestring;

	// Each command with its reply texts: refused by the state, and done.
	static const struct {
		const char *name;
		int cmd;
		const char *not_now;
		const char *done;
	} cmds[] = {
		{"SCAN_START", CTRL_CMD_SCAN_START, "cannot start scan, not ready", "ok"},
		{"SCAN_STOP", CTRL_CMD_SCAN_STOP, "cannot stop, not in scan or watch state", "ok"},
		{"ALIGN_ZERO", CTRL_CMD_ALIGN_ZERO, "cannot align zero, not ready", "init to align device"},
		{"SCAN_WATCH", CTRL_CMD_SCAN_WATCH, "cannot start watch, not ready", "ok"},
	};
	for (const auto &k : cmds) {
		if (strcmp(cmd, k.name) != 0)
			continue;
		const char *why = "";
		// `why` is filled by ctrlstate_command only for a sensor failure; the empty text covers
		// every other case.
		int rc = ctrlstate_command(c, k.cmd, now, &why);
		if (rc == CTRL_CMD_NOT_NOW)
			reply_result(r, 403, k.not_now);
		else if (rc == CTRL_CMD_SENSOR_FAILED)
			reply_result(r, 500, format("cannot start scan, sensor collection on failed, %s", why));
		else
			reply_result(r, 0, k.done);
		return;
	}
	// CLEAR_ERROR is a known command, but it is refused with 403; any other unknown command gets
	// 400.
	if (strcmp(cmd, "CLEAR_ERROR") == 0)
		reply_result(r, 403, "cannot clear error, not supported");
	else
		reply_result(r, 400, format("unsupported cmd='%s'", cmd));
}

// Checks an optional array of exactly n entries; false (with the refusal set)
// when present and wrong.
bool check_array(const cJSON *sec, const char *section, const char *key, int n, ctrlapi_reply *r)
{
	cJSON *v = cJSON_GetObjectItem(sec, key);
	// A missing key passes. A wrong type or a wrong length refuses the whole request.
	if (v && !(cJSON_IsArray(v) && cJSON_GetArraySize(v) == n)) {
		reply_result(r, 400, format("Field '%s.%s' is not array or size mismatch", section, key));
		return false;
	}
	return true;
}

// A number that the configuration file cannot hold counts as no number: the parser
// turns 1e999 into infinity, the saved file would carry it as null, and no program
// of the station would load that file again.
bool is_finite_number(const cJSON *v)
{
	return cJSON_IsNumber(v) && std::isfinite(v->valuedouble);
}

bool check_number(const cJSON *sec, const char *section, const char *key, ctrlapi_reply *r)
{
	cJSON *v = cJSON_GetObjectItem(sec, key);
	if (v && !is_finite_number(v)) {
		reply_result(r, 400, format("Filed '%s.%s' is not number", section, key));
		return false;
	}
	return true;
}

// Elements that are not finite numbers leave their slots as they were.
void apply_array(const cJSON *sec, const char *key, double *dst, int n)
{
	cJSON *v = cJSON_GetObjectItem(sec, key);
	if (!v)
		return;
	// This runs only after check_array, so the array holds exactly n items and every index is in
	// range.
	for (int i = 0; i < n; i++) {
		cJSON *e = cJSON_GetArrayItem(v, i);
		if (is_finite_number(e))
			dst[i] = e->valuedouble;
	}
}

void apply_number(const cJSON *sec, const char *key, double *dst)
{
	cJSON *v = cJSON_GetObjectItem(sec, key);
	// The value was checked finite by check_number, so only a valid number is written.
	if (v)
		*dst = v->valuedouble;
}

void api_update_calib(control_ctx *c, const cJSON *doc, ctrlapi_reply *r)
{
	// A part that is absent or not an object is simply not given.
	cJSON *dev = cJSON_GetObjectItem(doc, "device");
	cJSON *b2w = cJSON_GetObjectItem(doc, "body2world");
	cJSON *ldr = cJSON_GetObjectItem(doc, "lidar");
	if (!cJSON_IsObject(dev))
		dev = nullptr;
	if (!cJSON_IsObject(b2w))
		b2w = nullptr;
	if (!cJSON_IsObject(ldr))
		ldr = nullptr;

	// Every check first: a refused request changes nothing.
	cJSON *sn = dev ? cJSON_GetObjectItem(dev, "sn") : nullptr;
	if (sn && !cJSON_IsString(sn)) {
		reply_result(r, 400, format("Filed '%s.%s' is not string", "device", "sn"));
		return;
	}
	// Each part is checked only when it is an object, so an empty request saves the configuration
	// unchanged and replies "ok".
	if (b2w && (!check_array(b2w, "body2world", "b2w_rot", 9, r) ||
		    !check_array(b2w, "body2world", "b2w_offset", 3, r)))
		return;
	if (ldr && (!check_number(ldr, "lidar", "lidar_offset_hori", r) ||
		    !check_number(ldr, "lidar", "lidar_offset_vert", r) ||
		    !check_array(ldr, "lidar", "lidar_rot", 9, r) || !check_array(ldr, "lidar", "valid_zone", 2, r)))
		return;

	qor_config before = *c->config;
	qor_config *cfg = c->config;
	if (sn)
		snprintf(cfg->control.sn, sizeof(cfg->control.sn), "%s", sn->valuestring);
	if (b2w) {
		apply_array(b2w, "b2w_rot", cfg->calculate.b2w_rot, 9);
		apply_array(b2w, "b2w_offset", cfg->calculate.b2w_offset, 3);
	}
	if (ldr) {
		apply_number(ldr, "lidar_offset_hori", &cfg->lidar.p_offset_hori);
		apply_number(ldr, "lidar_offset_vert", &cfg->lidar.p_offset_vert);
		apply_array(ldr, "lidar_rot", cfg->lidar.p_rot, 9);
		apply_array(ldr, "valid_zone", cfg->lidar.valid_zone, 2);
	}
	if (!save_or_restore(c, before, r))
		return;
	reply_result(r, 0, "ok");
}

} // namespace

// The four read URIs answer whatever the method. The four write URIs need POST and a JSON body. It
// returns false, with an empty reply, for any other URI or for a write URI with another method;
// otherwise it returns true with the reply set.
bool ctrlapi_handle(control_ctx *ctx, const char *method, const char *uri, const char *body, size_t body_len,
		    int64_t now_us, ctrlapi_reply *reply)
{
	*reply = ctrlapi_reply{};

	if (strcmp(uri, "/") == 0) {
		reply_result(reply, 0, "ok");
		return true;
	}
	if (strcmp(uri, "/api/get_config") == 0) {
		api_get_config(ctx, reply);
		return true;
	}
	if (strcmp(uri, "/api/device_info") == 0) {
		api_device_info(ctx, now_us, reply);
		return true;
	}
	if (strcmp(uri, "/api/device_status") == 0) {
		api_device_status(ctx, now_us, reply);
		return true;
	}

	enum { NETWORK, CONTROL, SCAN, CALIB, NONE } which = NONE;
	if (strcmp(uri, "/api/config_network") == 0)
		which = NETWORK;
	else if (strcmp(uri, "/api/update_control") == 0)
		which = CONTROL;
	else if (strcmp(uri, "/api/control_scan") == 0)
		which = SCAN;
	else if (strcmp(uri, "/api/update_calib_parameters") == 0)
		which = CALIB;
	if (which == NONE || strcmp(method, "POST") != 0) {
		fprintf(stderr, "HTTP unsupported method='%s' uri='%s'\n", method, uri);
		return false;
	}

	// A missing or empty body is treated like invalid JSON and gets a plain 400. The body's length
	// is passed, so the body need not end with a NUL.
	json_ptr doc(body && body_len ? cJSON_ParseWithLength(body, body_len) : nullptr);
	if (!doc) {
		fprintf(stderr, "HTTP request method='%s' uri='%s' is not valid json\n", method, uri);
		reply_plain(reply, 400, "Bad Request");
		return true;
	}

	switch (which) {
	case NETWORK:
		api_config_network(doc.get(), reply);
		break;
	case CONTROL:
		api_update_control(ctx, doc.get(), now_us, reply);
		break;
	case SCAN:
		api_control_scan(ctx, doc.get(), now_us, reply);
		break;
	case CALIB:
		api_update_calib(ctx, doc.get(), reply);
		break;
	default:
		break;
	}
	return true;
}
