// The JSON API's effects on the control context and the configuration, and
// the device identity helpers. Replies over real HTTP are checked end to end
// in ctrlweb_test; here the cases need a state or a failure that a running
// program cannot easily be put into.
#include "ctrl_fakes.h"
#include "ctrlapi.h"
#include "devident.h"
#include "testproc.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

using strings = std::vector<std::string>;

// The two fields every API reply body carries. code stays -1 when the body is no JSON or has no
// numeric code, and msg stays empty when it is missing or not a string, so a malformed reply fails
// the comparisons instead of crashing the test.
struct parsed {
	int code = -1;
	std::string msg;
};

parsed parse(const ctrlapi_reply &r)
{
	parsed p;
	// cJSON_Parse gives null for a body that is not JSON; the defaults of p then stand.
	cJSON *j = cJSON_Parse(r.body.c_str());
	if (!j)
		return p;
	cJSON *code = cJSON_GetObjectItem(j, "code");
	cJSON *msg = cJSON_GetObjectItem(j, "msg");
	p.code = cJSON_IsNumber(code) ? code->valueint : -1;
	p.msg = cJSON_IsString(msg) ? msg->valuestring : "";
	// valuestring points into the tree, so assigning it to p.msg copies the text before
	// cJSON_Delete frees the tree.
	cJSON_Delete(j);
	return p;
}

// A simulated station whose configuration file lives in a scratch directory.
class CtrlApi : public testing::Test {
protected:
	// Each test gets its own scratch directory. QOR_CONFIG_FILE points the saved configuration
	// there, and HOME, under which devident_network_path looks, is redirected too. The file is
	// seeded with a marker text so a test can tell whether any save touched it.
	void SetUp() override
	{
		cfg_path = dir.file("config.json");
		setenv("QOR_CONFIG_FILE", cfg_path.c_str(), 1);
		setenv("HOME", dir.path().c_str(), 1);
		ASSERT_TRUE(write_file(cfg_path, "untouched"));
	}
	// The config path and the OTP path are cleared so that a later test does not read a file
	// belonging to a test that has ended.
	void TearDown() override
	{
		unsetenv("QOR_CONFIG_FILE");
		unsetenv(DEVIDENT_OTP_ENV);
	}

	// Both helpers expect ctrlapi_handle to claim the URI and leave the raw reply in `reply`,
	// where a test can still read the body after parsing. The simulation's own clock is passed as
	// the time.
	parsed post(const char *uri, const char *body)
	{
		EXPECT_TRUE(ctrlapi_handle(&sim->ctx, "POST", uri, body, strlen(body), sim->now, &reply));
		return parse(reply);
	}
	parsed get(const char *uri)
	{
		EXPECT_TRUE(ctrlapi_handle(&sim->ctx, "GET", uri, "", 0, sim->now, &reply));
		return parse(reply);
	}
	// The caller owns the returned tree and frees it with cJSON_Delete; null when the body is no
	// JSON.
	cJSON *get_json(const char *uri)
	{
		get(uri);
		return cJSON_Parse(reply.body.c_str());
	}

	// A new machine in the same scratch directory.
	void fresh_sim() { sim = std::make_unique<ctrl_sim>(); }

	test_dir dir;
	std::string cfg_path;
	// Held by pointer because ctrl_sim can be neither copied nor moved: fresh_sim replaces it
	// wholesale while the scratch directory and environment stay.
	std::unique_ptr<ctrl_sim> sim = std::make_unique<ctrl_sim>();
	// Overwritten by every call, so it holds only the latest reply.
	ctrlapi_reply reply;
};

// For every state from ERROR to WATCH, a new start angle is accepted and stored. Only READY and
// BUSY are turned into a re-park: BUSY for READY with a move pending and a cooldown of 2. Every
// other state keeps its align_step and message. Either way nothing goes out over the links during
// the request; any move comes from a later step.
TEST_F(CtrlApi, NewStartAngleReparksOnlyAParkedOrParkingHead)
{
	// The loop relies on the state constants being consecutive from STATE_ERROR to STATE_WATCH.
	for (int state = STATE_ERROR; state <= STATE_WATCH; state++) {
		SCOPED_TRACE(ctrlstate_name(state));
		fresh_sim();
		sim->force(state);
		// A non-default align_step shows whether the request reset an alignment in progress.
		sim->ctx.align_step = 2;
		ctrlstate_set_msg(&sim->ctx, "before");
		parsed p = post("/api/update_control", "{\"control\":{\"scan_start_angle\":-90}}");
		EXPECT_EQ(p.code, 0);
		EXPECT_EQ(p.msg, "ok");
		EXPECT_EQ(sim->cfg.control.scan_start_angle, -90.0);
		if (state == STATE_READY || state == STATE_BUSY) {
			EXPECT_EQ(sim->ctx.state, STATE_BUSY);
			EXPECT_EQ(sim->ctx.busy_for, STATE_READY);
			EXPECT_EQ(sim->ctx.need_move, 1);
			EXPECT_EQ(sim->ctx.cooldown, 2);
			EXPECT_EQ(sim->msg(), "busy to get ready");
		} else {
			EXPECT_EQ(sim->ctx.state, state);
			EXPECT_EQ(sim->ctx.need_move, 0);
			EXPECT_EQ(sim->ctx.align_step, 2);
			EXPECT_EQ(sim->msg(), "before");
		}
		EXPECT_TRUE(sim->links.log.empty());
	}
}

// During SCAN the new angle is only stored. When the board goes idle, the end of the scan turns
// collection off and parks at -45 at zero_speed 20, not at the -180 the scan started from.
TEST_F(CtrlApi, ScanEndParksAtTheStartAngleChangedDuringTheScan)
{
	sim->force(STATE_SCAN);
	sim->board.st = BOARD_MOVING;
	EXPECT_EQ(post("/api/update_control", "{\"control\":{\"scan_start_angle\":-45}}").code, 0);
	EXPECT_EQ(sim->ctx.state, STATE_SCAN) << "collection stays on until the scan ends";
	sim->board.st = BOARD_IDLE;
	ASSERT_TRUE(sim->run_until(STATE_READY, 2000));
	EXPECT_EQ(sim->links.log, strings({"coll 0", "goto -45.000 20.0"}));
}

// Posting the start angle already held (-180) re-parks nothing, while the other key in the same
// body is still applied.
TEST_F(CtrlApi, SameStartAngleLeavesTheMachineAlone)
{
	sim->force(STATE_READY);
	EXPECT_EQ(post("/api/update_control", "{\"control\":{\"scan_start_angle\":-180,\"watching_angle\":-180}}").code,
		  0);
	EXPECT_EQ(sim->ctx.state, STATE_READY);
	EXPECT_EQ(sim->cfg.control.watching_angle, -180.0);
}

// Several bodies pair a valid key with a bad one. The config must compare equal byte for byte, the
// file must keep its marker and the state must stay READY, so the whole body is checked before any
// of it is applied. A start of 179 is refused against the stored stop of 180, so the range check
// also uses the stored value of a key that was not sent.
TEST_F(CtrlApi, RefusedRequestChangesNothingInMemoryOrOnDisk)
{
	struct {
		const char *uri, *body;
		int code;
		const char *msg;
	} cases[] = {
		{"/api/update_control", "{\"control\":{\"scan_speed\":10,\"zero_speed\":121}}", 400,
		 "Filed 'control.zero_speed' out of limits"},
		{"/api/update_control", "{\"control\":{\"scan_speed\":10,\"watching_angle\":\"x\"}}", 400,
		 "Field 'control.watching_angle' is not number"},
		{"/api/update_control", "{\"control\":{\"scan_start_angle\":100,\"scan_stop_angle\":102}}", 400,
		 "Invalid range of scan start/top angle"},
		{"/api/update_control", "{\"control\":{\"scan_start_angle\":179}}", 400,
		 "Invalid range of scan start/top angle"},
		{"/api/update_calib_parameters",
		 "{\"device\":{\"sn\":\"NEW\"},\"body2world\":{\"b2w_offset\":[1,2,3]},\"lidar\":{\"valid_zone\":[1]}}", 400,
		 "Field 'lidar.valid_zone' is not array or size mismatch"},
		{"/api/update_calib_parameters",
		 "{\"device\":{\"sn\":\"NEW\"},\"lidar\":{\"lidar_offset_hori\":0.5,\"lidar_offset_vert\":\"high\"}}", 400,
		 "Filed 'lidar.lidar_offset_vert' is not number"},
		{"/api/update_calib_parameters", "{\"lidar\":{\"lidar_offset_hori\":-1e999}}", 400,
		 "Filed 'lidar.lidar_offset_hori' is not number"},
	};
	sim->force(STATE_READY);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.body);
		qor_config before = sim->cfg;
		parsed p = post(c.uri, c.body);
		EXPECT_EQ(p.code, c.code);
		EXPECT_EQ(p.msg, c.msg);
		EXPECT_EQ(memcmp(&before, &sim->cfg, sizeof(before)), 0);
		EXPECT_EQ(read_file(cfg_path), "untouched");
		EXPECT_EQ(sim->ctx.state, STATE_READY);
	}
}

// The config path points into a directory that does not exist, so the save fails. Both the control
// and the calibration endpoints then answer 500 with a message that begins "save config '", and
// every field is restored. The start-angle change also leaves the state alone.
TEST_F(CtrlApi, FailedSaveRestoresThePreviousValues)
{
	std::string bad = dir.file("missing/config.json");
	setenv("QOR_CONFIG_FILE", bad.c_str(), 1);
	sim->force(STATE_READY);
	qor_config before = sim->cfg;
	for (const char *body : {"{\"control\":{\"scan_start_angle\":0}}", "{\"device\":{\"sn\":\"X\"}}"}) {
		SCOPED_TRACE(body);
		// The top-level key of the body picks the endpoint.
		const char *uri = strstr(body, "device") ? "/api/update_calib_parameters" : "/api/update_control";
		parsed p = post(uri, body);
		EXPECT_EQ(p.code, 500);
		EXPECT_EQ(p.msg.rfind("save config '", 0), 0u) << p.msg;
		EXPECT_EQ(memcmp(&before, &sim->cfg, sizeof(before)), 0);
		EXPECT_EQ(sim->ctx.state, STATE_READY) << "nothing saved, nothing to re-park for";
	}
}

// A 40-character serial is cut to its first 32. The non-number element of lidar_rot leaves slot 1
// at its old 7.0, while the numeric elements around it are taken.
TEST_F(CtrlApi, AcceptedCalibrationIsAppliedSavedAndKeepsNonNumberSlots)
{
	sim->cfg.lidar.p_rot[1] = 7.0;
	parsed p = post("/api/update_calib_parameters",
			"{\"device\":{\"sn\":\"0123456789012345678901234567890123456789\"},"
			"\"lidar\":{\"lidar_rot\":[1,\"x\",3,4,5,6,7,8,9],\"lidar_offset_hori\":0.25},"
			"\"body2world\":{\"b2w_offset\":[1,2,3]}}");
	EXPECT_EQ(p.code, 0);
	EXPECT_EQ(p.msg, "ok");
	EXPECT_STREQ(sim->cfg.control.sn, "01234567890123456789012345678901");
	EXPECT_EQ(sim->cfg.lidar.p_rot[0], 1.0);
	EXPECT_EQ(sim->cfg.lidar.p_rot[1], 7.0);
	EXPECT_EQ(sim->cfg.lidar.p_rot[8], 9.0);
	EXPECT_EQ(sim->cfg.lidar.p_offset_hori, 0.25);
	EXPECT_EQ(sim->cfg.calculate.b2w_offset[2], 3.0);
	// The closing quote in the search shows the file holds exactly the 32 kept characters.
	EXPECT_NE(read_file(cfg_path).find("01234567890123456789012345678901\""), std::string::npos);
}

// 1e999 parses as infinity, which the saved file could only carry as null: such an
// element is no number, so its slot keeps its value and the file still loads.
TEST_F(CtrlApi, AcceptedCalibrationWithNumbersBeyondDoubleSavesALoadableFile)
{
	// Old values in the slots that receive infinity let the test tell a kept slot from a written
	// one.
	sim->cfg.lidar.p_rot[8] = 0.5;
	sim->cfg.lidar.valid_zone[0] = -100;
	parsed p = post("/api/update_calib_parameters",
			"{\"lidar\":{\"lidar_rot\":[1,0,0,0,1,0,0,0,1e999],\"valid_zone\":[-1e999,100]},"
			"\"body2world\":{\"b2w_offset\":[1,2,1e400]}}");
	EXPECT_EQ(p.code, 0);
	EXPECT_EQ(sim->cfg.lidar.p_rot[8], 0.5);
	EXPECT_EQ(sim->cfg.lidar.valid_zone[0], -100.0);
	EXPECT_EQ(sim->cfg.lidar.valid_zone[1], 100.0);
	// ctrl_sim value-initialises cfg, so 0.0 here is the kept value of this slot.
	EXPECT_EQ(sim->cfg.calculate.b2w_offset[2], 0.0);
	// No null in the file and a clean qor_config_load show that the saved record reads back.
	EXPECT_EQ(read_file(cfg_path).find("null"), std::string::npos) << read_file(cfg_path);
	qor_config saved{};
	char err[QOR_CONFIG_ERR_SIZE] = "";
	EXPECT_EQ(qor_config_load(&saved, err, sizeof err), 0) << err;
}

// request_rc 5 makes the collection request fail with the fake's "Timed out" text, which ends the
// reply message. Only the "coll 1" attempt is logged and no motion follows. Fifty further ticks
// send nothing more.
TEST_F(CtrlApi, ScanStartWithoutCollectionIsRefusedAndMovesNothing)
{
	sim->force(STATE_READY);
	sim->links.request_rc = 5;
	parsed p = post("/api/control_scan", "{\"cmd\":\"SCAN_START\"}");
	EXPECT_EQ(p.code, 500);
	EXPECT_EQ(p.msg, "cannot start scan, sensor collection on failed, Timed out");
	EXPECT_EQ(sim->ctx.state, STATE_READY);
	EXPECT_EQ(sim->links.log, strings({"coll 1"}));
	sim->run_ms(500);
	EXPECT_EQ(sim->links.log, strings({"coll 1"})) << "a refused start is not retried";
}

// The second model letter picks the scan motion. With 'A' the head goes to the stop angle 180 at
// scan_speed 5; with 'T' it gets a rotate at the same speed. Either way collection is turned on
// first, the start is printed on stdout, and the machine enters SCAN with a cooldown of 3.
TEST_F(CtrlApi, ScanStartMovesOrRotates)
{
	struct {
		int letter;
		const char *motion, *line;
	} cases[] = {
		{'A', "goto 180.000 5.0", "main_start_scan to 180.000\n"},
		{'T', "rotate 1 5.0", "main_start_scan continuous\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.motion);
		fresh_sim();
		sim->board.sw[1] = c.letter;
		sim->force(STATE_READY);
		testing::internal::CaptureStdout();
		parsed p = post("/api/control_scan", "{\"cmd\":\"SCAN_START\"}");
		EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
		EXPECT_EQ(p.code, 0);
		EXPECT_EQ(sim->links.log, strings({"coll 1", c.motion}));
		// On success the fake request writes coll_ctl into the sensor copy, standing in for the
		// reply that replaces the status copy.
		EXPECT_EQ(sim->sensor.coll_ctl, 1) << "the reply replaced the status copy";
		EXPECT_EQ(sim->ctx.state, STATE_SCAN);
		EXPECT_EQ(sim->ctx.cooldown, 3);
		EXPECT_EQ(sim->msg(), "scanning");
	}
}

// The stop request answers 0 even though collection-off fails. The log keeps the order collection
// off, stop, then a 100 ms sleep, and the machine goes BUSY. While the failure lasts the step
// keeps resending "coll 0", at least 3 times in 30 ticks. After one success the repeats end and
// coll_ctl reads 0.
TEST_F(CtrlApi, ScanStopWithLostCollectionOffIsFinishedByTheStep)
{
	sim->force(STATE_SCAN);
	sim->board.st = BOARD_MOVING;
	sim->sensor.coll_ctl = 1;
	sim->links.request_rc = 5;
	parsed p = post("/api/control_scan", "{\"cmd\":\"SCAN_STOP\"}");
	EXPECT_EQ(p.code, 0);
	EXPECT_EQ(sim->links.log, strings({"coll 0", "stop", "sleep 100000"}));
	EXPECT_EQ(sim->ctx.state, STATE_BUSY);
	EXPECT_EQ(sim->msg(), "busy for ready");
	sim->board.st = BOARD_IDLE;
	sim->run_ms(300);
	EXPECT_GE(sim->links.only("coll 0").size(), 3u);
	sim->links.request_rc = 0;
	sim->run_ms(300);
	// n is counted after the first success; the next 50 ticks must add none.
	size_t n = sim->links.only("coll 0").size();
	sim->run_ms(500);
	EXPECT_EQ(sim->links.only("coll 0").size(), n);
	EXPECT_EQ(sim->sensor.coll_ctl, 0);
}

// An inactive lidar gives its timeout text. A board record never received gives "cannot get
// control state". The out-of-range state 9 reports ERROR with "Inner state fatal". The encoder is
// healthy, so its msg is empty and latest_angle is present.
TEST_F(CtrlApi, DeviceStatusTextsFollowWhatIsMissing)
{
	sim->sensor.ldr_active = 0;
	sim->board.ts_us = 0;
	sim->ctx.state = 9;
	cJSON *j = get_json("/api/device_status");
	ASSERT_NE(j, nullptr);
	// A missing key or a non-string value gives "?", which no expected text equals.
	auto text = [&](const char *obj, const char *key) {
		cJSON *v = cJSON_GetObjectItem(cJSON_GetObjectItem(j, obj), key);
		return std::string(cJSON_IsString(v) ? v->valuestring : "?");
	};
	EXPECT_EQ(text("encoder", "msg"), "");
	EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(cJSON_GetObjectItem(j, "encoder"), "latest_angle")));
	EXPECT_EQ(text("lidar", "msg"), "lidar data timeout");
	EXPECT_EQ(text("control", "msg"), "cannot get control state");
	EXPECT_EQ(text("scan", "state"), "ERROR");
	EXPECT_EQ(text("scan", "msg"), "Inner state fatal");
	cJSON_Delete(j);

	// Moving the clock two freshness periods past the copies makes them all stale: the encoder and
	// camera texts change and latest_angle is left out. BUSY also reports the name of its busy_for
	// target.
	sim->now += 2 * CTRL_FRESH_US;
	sim->force(STATE_BUSY, STATE_WATCH);
	j = get_json("/api/device_status");
	EXPECT_EQ(text("encoder", "msg"), "cannot get encoder state");
	EXPECT_EQ(text("camera", "msg"), "cannot get camera state");
	EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(j, "encoder"), "latest_angle"), nullptr);
	EXPECT_EQ(text("scan", "busyfor"), "WATCH");
	cJSON_Delete(j);
}

// The model text ends at a NUL letter as the board's firmware expects a C
// format to end it; only a byte that is no UTF-8 on its own is replaced.
TEST_F(CtrlApi, DeviceModelEndsAtANulLetter)
{
	// The model is "QOR-" followed by sw[1] and sw[2]. A zero in sw[1] ends the text there, so the
	// second letter is dropped too. DEL and 0x01 pass through unchanged, and the lone 0xc3 becomes
	// "?".
	const struct {
		int first, second;
		const char *model;
	} cases[] = {
		{'T', 'X', "QOR-TX"}, {'T', 0, "QOR-T"}, {0, 'X', "QOR-"},
		{' ', 0x7f, "QOR- \x7f"}, {'A', 0x01, "QOR-A\x01"}, {0xc3, 'B', "QOR-?B"},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.model);
		sim->board.sw[1] = t.first;
		sim->board.sw[2] = t.second;
		cJSON *j = get_json("/api/device_info");
		// The body is printed when it does not parse.
		ASSERT_NE(j, nullptr) << reply.body;
		cJSON *model = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "device"), "model");
		ASSERT_TRUE(cJSON_IsString(model));
		EXPECT_STREQ(model->valuestring, t.model);
		cJSON_Delete(j);
	}
}

// The file named by DEVIDENT_OTP_ENV is hashed, and six upper-case hex digits from the tail of the
// digest form the suffix. The two 128-byte cases show that bytes past 128 change nothing, and a
// missing file gives "000000".
TEST(DevIdent, SerialSuffixIsTheDigestTailOfAtMost128OtpBytes)
{
	test_dir dir;
	struct {
		std::string content;
		const char *suffix;
	} cases[] = {
		{"", "F8427E"},                          // MD5 of nothing: ...f8427e
		{"abc", "E17F72"},                       // MD5("abc"): ...28e17f72
		{std::string(128, 'a'), nullptr},         // reference for the next
		{std::string(128, 'a') + "tail", nullptr}, // bytes past 128 are not read
	};
	std::string ref;
	// The first case with no expected suffix stores its result as the reference, and the next one
	// must match it.
	for (const auto &c : cases) {
		std::string path = dir.file("otp");
		ASSERT_TRUE(write_file(path, c.content));
		setenv(DEVIDENT_OTP_ENV, path.c_str(), 1);
		std::string got = devident_serial_suffix();
		if (c.suffix)
			EXPECT_EQ(got, c.suffix);
		else if (ref.empty())
			ref = got;
		else
			EXPECT_EQ(got, ref);
	}
	setenv(DEVIDENT_OTP_ENV, dir.file("absent").c_str(), 1);
	EXPECT_EQ(devident_serial_suffix(), "000000");
	unsetenv(DEVIDENT_OTP_ENV);
}

// devident_network_path is .ip under HOME. devident_network returns the first line that is neither
// empty nor a '#' comment, without its CR or LF and cut to 63 characters. The built-in default
// stands when the file is missing or has no such line.
TEST(DevIdent, NetworkSettingIsTheFirstRealLine)
{
	test_dir dir;
	setenv("HOME", dir.path().c_str(), 1);
	EXPECT_EQ(devident_network_path(), dir.file(".ip"));
	EXPECT_EQ(devident_network(), "192.168.0.100/24") << "no file";
	struct {
		std::string content, want;
	} cases[] = {
		{"# only\n#comments\n\n", "192.168.0.100/24"},
		{"\r\n# c\n10.0.0.5/16\r\n10.0.0.6/8\n", "10.0.0.5/16"},
		{"10.1.2.3/24", "10.1.2.3/24"},
		{std::string(100, 'x') + "\n", std::string(63, 'x')},
	};
	for (const auto &c : cases) {
		ASSERT_TRUE(write_file(dir.file(".ip"), c.content));
		EXPECT_EQ(devident_network(), c.want) << c.content;
	}
}

} // namespace
