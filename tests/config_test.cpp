// config.json: loading rules and messages, the saved file, the dumps.
#include "config/qor_config.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A minimal valid file; each section can take extra keys in front of its own,
// so an extra key also shadows a later one of the same name. The unknown "note"
// keys are there so that every extra can end with a comma.
std::string doc(const std::string &control = "", const std::string &lidar = "", const std::string &camera = "",
		const std::string &calc = "", const std::string &top = "")
{
	// Only control and lidar carry required keys here, so camera, calculate and the whole store
	// section come from the loader's defaults unless an extra supplies them. The top-level extra
	// lands before "control", so a top-level extra such as "store" or "debug_coll_ctl" must end
	// with its own comma.
	return "{" + top + R"("control": {)" + control + R"("type": "QOR", "sn": "SN1", "serial": "ttyS3"},
		"lidar": {)" + lidar +
	       R"("type": "H1", "p_offset_hori": 0.25, "p_offset_vert": -0.5, "p_rot": [1, 2, 3, 4, 5, 6, 7, 8, 9]},
		"camera": {)" +
	       camera + R"("note": 0}, "calculate": {)" + calc + R"("note": 0}})";
}

std::string read_text(const fs::path &p)
{
	// Binary mode keeps embedded NUL bytes and byte-order marks exactly as stored, so the saved
	// file can be compared byte for byte.
	std::ifstream in(p, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void write_text(const fs::path &p, const std::string &s)
{
	// Truncating means a shorter text fully replaces a longer one, and binary mode writes NULs as
	// given. The temporary stream closes at the end of the statement, so the file is complete
	// before any load reads it.
	std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

std::string json_of(const qor_config &c)
{
	// The dump is released with free, so it is expected to come from the C allocator. A null
	// result becomes an empty string, so two failed dumps still compare equal rather than
	// crashing.
	char *j = qor_config_dump_to_json(&c);
	std::string s = j ? j : "";
	free(j);
	return s;
}

class ConfigFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather
		// than a string literal.
		char tmpl[] = "/tmp/qor_config_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir / "config.json";
		// Some tests change into the temporary directory to exercise the relative default name, so
		// the starting directory is kept for TearDown.
		old_cwd = fs::current_path();
		// Load and save both take their path from QOR_CONFIG_FILE. Overwriting it gives each test
		// its own file, even if an earlier step changed the variable.
		setenv("QOR_CONFIG_FILE", path.c_str(), 1);
	}
	void TearDown() override
	{
		unsetenv("QOR_CONFIG_FILE");
		// The working directory is restored before the directory is removed, because a test may
		// have left the process inside it.
		fs::current_path(old_cwd);
		fs::remove_all(dir);
	}

	// Writes the file and loads it; the error text is kept in `err`.
	int load(const std::string &content, qor_config *c)
	{
		write_text(path, content);
		return load_only(c);
	}
	int load_only(qor_config *c)
	{
		// Clearing first means a successful load that writes no message leaves err empty, not
		// holding the text of an earlier failure.
		err[0] = '\0';
		return qor_config_load(c, err, sizeof err);
	}

	fs::path dir, path, old_cwd;
	char err[QOR_CONFIG_ERR_SIZE];
};

TEST_F(ConfigFile, MinimalFileTakesEveryDefault)
{
	qor_config c;
	// Filling with 0x5a instead of zero makes any field the loader forgets to set show up as a
	// wrong value, so a zero default cannot pass by chance.
	std::memset(&c, 0x5a, sizeof c);
	ASSERT_EQ(load(doc(), &c), 0) << err;
	EXPECT_EQ(c.debug_coll_ctl, 0);
	EXPECT_STREQ(c.control.type, "QOR");
	EXPECT_STREQ(c.control.sn, "SN1");
	EXPECT_STREQ(c.control.serial, "ttyS3");
	EXPECT_EQ(c.control.baudrate, 460800);
	EXPECT_EQ(c.control.scan_speed, 5.0);
	EXPECT_EQ(c.control.zero_speed, 20.0);
	EXPECT_EQ(c.control.scan_start_angle, -180.0);
	EXPECT_EQ(c.control.scan_stop_angle, 180.0);
	EXPECT_EQ(c.control.watching_angle, 0.0);
	EXPECT_STREQ(c.lidar.type, "H1");
	EXPECT_STREQ(c.lidar.ip, "192.168.0.240");
	EXPECT_EQ(c.lidar.port, 2111);
	EXPECT_EQ(c.lidar.p_offset_hori, 0.25);
	EXPECT_EQ(c.lidar.p_offset_vert, -0.5);
	// The p_rot array in the doc() fixture is [1..9], so element i holds i + 1.
	for (int i = 0; i < 9; i++)
		EXPECT_EQ(c.lidar.p_rot[i], i + 1);
	EXPECT_EQ(c.lidar.valid_zone[0], 0.0);
	EXPECT_EQ(c.lidar.valid_zone[1], 0.0);
	EXPECT_STREQ(c.camera.type, "IMX415");
	EXPECT_STREQ(c.camera.device, "/dev/video0");
	EXPECT_EQ(c.camera.width, 1920);
	EXPECT_EQ(c.camera.height, 1080);
	EXPECT_EQ(c.camera.fps, 1.0);
	// i % 4 == 0 picks indices 0, 4 and 8, the diagonal of a row-major 3x3 matrix, so the default
	// b2w_rot is the identity.
	for (int i = 0; i < 9; i++)
		EXPECT_EQ(c.calculate.b2w_rot[i], i % 4 == 0 ? 1.0 : 0.0) << i;
	for (double v : c.calculate.b2w_offset)
		EXPECT_EQ(v, 0.0);
	EXPECT_STREQ(c.store.path, "/var/lib/qor-station/scans");
	EXPECT_EQ(c.store.size_mb, 2048);
	EXPECT_EQ(c.store.margin_mb, 256);

	// The longest path is kept whole, never cut.
	const std::string longest = "/" + std::string(254, 's');
	ASSERT_EQ(load(doc("", "", "", "", R"("store": {"path": ")" + longest + R"("},)"), &c), 0) << err;
	EXPECT_EQ(std::string(c.store.path), longest);
}

// The example the README points to and the board package's template must stay loadable:
// a station installed from the package would not start otherwise.
TEST_F(ConfigFile, ShippedConfigurationsLoad)
{
	const struct {
		const char *path;
		const char *lidar_ip;
	} files[] = {
		{QOR_SRC_DIR "/config/config.example.json", "127.0.0.1"},
		{QOR_SRC_DIR "/packaging/config.board.json", "192.168.0.240"},
	};
	for (const auto &f : files) {
		// Each shipped file is pointed to through the variable. TearDown unsets it afterwards, so
		// it does not leak into later tests.
		setenv("QOR_CONFIG_FILE", f.path, 1);
		qor_config c = {};
		ASSERT_EQ(load_only(&c), 0) << f.path << ": " << err;
		// Each shipped file is checked against the lidar address it is expected to carry, so
		// loading the wrong file would be noticed.
		EXPECT_STREQ(c.lidar.ip, f.lidar_ip) << f.path;
	}
}

TEST_F(ConfigFile, FailuresNameTheProblemAndLeaveTheRecord)
{
	// A complete lidar section on its own, used to build documents that lack control or calculate
	// while everything else is valid.
	const std::string lidar = R"("lidar": {"type": "H1", "p_offset_hori": 0, "p_offset_vert": 0, "p_rot": [1,0,0,0,1,0,0,0,1]})";
	struct tcase {
		const char *name;
		std::string content;
		const char *expect;
	} cases[] = {
		{"truncated", doc().substr(0, 40), "Invalid json content"},
		{"empty file", "", "Invalid json content"},
		{"NUL before the document ends", doc().substr(0, 40) + std::string(1, '\0') + doc().substr(40),
		 "Invalid json content"},
		{"only white space and a NUL", " \n" + std::string(1, '\0') + doc(), "Invalid json content"},
		{"top level is an array", "[" + doc() + "]", "ERROR: Section 'control' not found or is not an object"},
		{"no control", "{" + lidar + "}", "ERROR: Section 'control' not found or is not an object"},
		{"lidar not an object",
		 R"({"control": {"type": "a", "sn": "b", "serial": "c"}, "lidar": [1]})",
		 "ERROR: Section 'lidar' not found or is not an object"},
		{"no calculate",
		 R"({"control": {"type": "a", "sn": "b", "serial": "c"}, )" + lidar + R"(, "camera": {}})",
		 "ERROR: Section 'calculate' not found or is not an object"},
		{"control type is a number", doc(R"("type": 7,)"), "Error: Required field 'type' not found"},
		{"sn is null", doc(R"("sn": null,)"), "Error: Required field 'sn' not found"},
		{"serial is an array", doc(R"("serial": ["ttyS3"],)"), "Error: Required field 'serial' not found"},
		{"lidar type missing", doc("", R"("TYPE": false,)"), "Error: Required field 'type' not found"},
		{"offset as a string", doc("", R"("p_offset_vert": "0.5",)"),
		 "Error: Required field 'p_offset_vert' not found"},
		{"offset beyond double", doc("", R"("p_offset_hori": 1e999,)"),
		 "Error: Required field 'p_offset_hori' not found"},
		{"p_rot not an array", doc("", R"("p_rot": 1,)"),
		 "Error: Required array field 'p_rot' not found or is not an array"},
		{"p_rot of 8", doc("", R"("p_rot": [1, 0, 0, 0, 1, 0, 0, 0],)"),
		 "Error: Array 'p_rot' size mismatch. Expected 9, got 8"},
		{"valid_zone of 3", doc("", R"("valid_zone": [1, 2, 3],)"),
		 "Error: Array 'valid_zone' size mismatch. Expected 2, got 3"},
		{"b2w_rot empty", doc("", "", "", R"("b2w_rot": [],)"),
		 "Error: Array 'b2w_rot' size mismatch. Expected 9, got 0"},
		{"b2w_offset of 4", doc("", "", "", R"("b2w_offset": [0, 0, 0, 0],)"),
		 "Error: Array 'b2w_offset' size mismatch. Expected 3, got 4"},
		{"camera field of view too wide", doc("", "", R"("hfov": 180,)"),
		 "Error: Field 'hfov' out of range [1, 179]"},
		{"camera pitched beyond straight up", doc("", "", R"("mount_pitch": 90.5,)"),
		 "Error: Field 'mount_pitch' out of range [-90, 90]"},
		{"camera far off the head", doc("", "", R"("mount_z": -2.5,)"),
		 "Error: Field 'mount_z' out of range [-2, 2]"},
		{"store not an object", doc("", "", "", "", R"("store": 1,)"),
		 "ERROR: Section 'store' not found or is not an object"},
		{"store path cut would name another directory",
		 doc("", "", "", "", R"("store": {"path": "/)" + std::string(255, 's') + R"("},)"),
		 "Error: Field 'path' longer than 255 bytes"},
		{"store of no size", doc("", "", "", "", R"("store": {"size_mb": 0},)"),
		 "Error: Field 'size_mb' out of range [1, 999999]"},
		{"negative store margin", doc("", "", "", "", R"("store": {"margin_mb": -1},)"),
		 "Error: Field 'margin_mb' out of range [0, 999999]"},
		{"first failure in file order", doc(R"("sn": 1,)", R"("p_rot": [],)"),
		 "Error: Required field 'sn' not found"},
	};
	// Each case must return -1 with the exact message. An input cut short or cut by a NUL counts
	// as invalid JSON. 1e999 overflows to infinity and is treated as missing. With both sn and
	// p_rot wrong, only the sn error is reported, because control is checked before lidar.
	for (const tcase &t : cases) {
		SCOPED_TRACE(t.name);
		qor_config c, before;
		std::memset(&c, 0x5a, sizeof c);
		// The snapshot is taken after the fill, so the memcmp below shows that a refused file
		// writes nothing into the caller's record.
		before = c;
		EXPECT_EQ(load(t.content, &c), -1);
		EXPECT_STREQ(err, t.expect);
		EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
	}
}

TEST_F(ConfigFile, LenientRules)
{
	struct tcase {
		const char *name;
		std::string content;
		std::function<void(const qor_config &)> check;
	} cases[] = {
		{"wrong type or non-finite counts as missing",
		 doc(R"("baudrate": "fast", "scan_speed": true, "zero_speed": 1e999,)", R"("ip": 3, "port": null,)",
		     R"("type": {}, "fps": "1",)"),
		 [](const qor_config &c) {
			 // "fast", true and an infinite 1e999 are all treated like absent keys, so the
			 // defaults apply.
			 EXPECT_EQ(c.control.baudrate, 460800);
			 EXPECT_EQ(c.control.scan_speed, 5.0);
			 EXPECT_EQ(c.control.zero_speed, 20.0);
			 EXPECT_STREQ(c.lidar.ip, "192.168.0.240");
			 EXPECT_EQ(c.lidar.port, 2111);
			 EXPECT_STREQ(c.camera.type, "IMX415");
			 EXPECT_EQ(c.camera.fps, 1.0);
		 }},
		{"sections and keys in any case",
		 R"({"CONTROL": {"Type": "A", "SN": "B", "Serial": "C", "BaudRate": 9600},
		     "Lidar": {"TYPE": "L", "P_Offset_Hori": 1, "p_offset_VERT": 2, "P_ROT": [0,0,0,0,0,0,0,0,3]},
		     "camera": {"Width": 640}, "CALCULATE": {"B2W_Offset": [7, 8, 9]}, "Debug_Coll_Ctl": 1})",
		 [](const qor_config &c) {
			 // Every section and key here uses a different mix of upper and lower case, and all of
			 // them are still found.
			 EXPECT_STREQ(c.control.type, "A");
			 EXPECT_EQ(c.control.baudrate, 9600);
			 EXPECT_EQ(c.lidar.p_offset_vert, 2.0);
			 EXPECT_EQ(c.lidar.p_rot[8], 3.0);
			 EXPECT_EQ(c.camera.width, 640);
			 EXPECT_EQ(c.calculate.b2w_offset[2], 9.0);
			 EXPECT_EQ(c.debug_coll_ctl, 1);
		 }},
		{"the document ends where the parser stops: trailing text and NUL",
		 doc() + "\n} stray" + std::string(1, '\0') + "{\"control\": 1}",
		 [](const qor_config &c) { EXPECT_STREQ(c.control.type, "QOR"); }},
		{"a NUL right after the document", doc() + std::string(3, '\0'),
		 [](const qor_config &c) { EXPECT_STREQ(c.lidar.type, "H1"); }},
		{"first of two equal keys counts", doc(R"("baudrate": 1, "BAUDRATE": 2, "type": "first",)"),
		 [](const qor_config &c) {
			 // The extras come before doc()'s own keys, so baudrate 1 beats BAUDRATE 2, and type
			 // "first" beats the fixture's "QOR".
			 EXPECT_EQ(c.control.baudrate, 1);
			 EXPECT_STREQ(c.control.type, "first");
		 }},
		{"integers cut toward zero and clamped",
		 doc(R"("baudrate": -3.9,)", R"("port": 2111.7,)", R"("width": 1e10, "height": -1e10,)", "",
		     R"("debug_coll_ctl": 0.5,)"),
		 [](const qor_config &c) {
			 // -3.9 becomes -3, not -4, because conversion cuts toward zero. 1e10 and -1e10 are
			 // held at the int32 limits instead of wrapping, and 0.5 becomes 0.
			 EXPECT_EQ(c.control.baudrate, -3);
			 EXPECT_EQ(c.lidar.port, 2111);
			 EXPECT_EQ(c.camera.width, INT32_MAX);
			 EXPECT_EQ(c.camera.height, INT32_MIN);
			 EXPECT_EQ(c.debug_coll_ctl, 0);
		 }},
		{"strings cut to 32 bytes", doc(R"("sn": "0123456789abcdefghijklmnopqrstuvwxyzABCD",)"),
		 [](const qor_config &c) { EXPECT_STREQ(c.control.sn, "0123456789abcdefghijklmnopqrstuv"); }},
		{"array elements that are not numbers stay zero",
		 doc("", R"("p_rot": [1, "x", 3, null, 5, 6, 7, 8, 1e999],)", "",
		     R"("b2w_rot": [2, 0, 0, 0, "one", 0, 0, 0, 2],)"),
		 [](const qor_config &c) {
			 // "x", null and 1e999 become 0 at their own index, and the valid neighbours keep
			 // their places.
			 EXPECT_EQ(c.lidar.p_rot[0], 1.0);
			 EXPECT_EQ(c.lidar.p_rot[1], 0.0);
			 EXPECT_EQ(c.lidar.p_rot[3], 0.0);
			 EXPECT_EQ(c.lidar.p_rot[7], 8.0);
			 EXPECT_EQ(c.lidar.p_rot[8], 0.0);
			 // Not the identity's 1: the default covers only a missing array.
			 EXPECT_EQ(c.calculate.b2w_rot[4], 0.0);
			 EXPECT_EQ(c.calculate.b2w_rot[8], 2.0);
		 }},
		{"optional arrays that are not arrays take defaults",
		 doc("", R"("valid_zone": 5,)", "", R"("b2w_rot": {"a": 1}, "b2w_offset": "0",)"),
		 [](const qor_config &c) {
			 // These optional arrays fall back to their defaults when the value is not an array.
			 // The required p_rot fails instead in the failures test.
			 EXPECT_EQ(c.lidar.valid_zone[0], 0.0);
			 EXPECT_EQ(c.lidar.valid_zone[1], 0.0);
			 EXPECT_EQ(c.calculate.b2w_rot[0], 1.0);
			 EXPECT_EQ(c.calculate.b2w_rot[4], 1.0);
			 EXPECT_EQ(c.calculate.b2w_offset[0], 0.0);
		 }},
		{"UTF-8 byte-order mark", "\xEF\xBB\xBF" + doc(R"("watching_angle": 12.5,)"),
		 [](const qor_config &c) { EXPECT_EQ(c.control.watching_angle, 12.5); }},
	};
	// Cases also cover trailing text and a NUL after the closing brace, which are ignored, and a
	// leading UTF-8 byte-order mark, which is skipped.
	for (const tcase &t : cases) {
		SCOPED_TRACE(t.name);
		qor_config c = {};
		// ASSERT returns from the whole test, so the first case that fails to load stops the
		// remaining cases.
		ASSERT_EQ(load(t.content, &c), 0) << err;
		t.check(c);
	}
}

TEST_F(ConfigFile, OpenFailuresNamePathAndReason)
{
	qor_config c = {};
	// The parent directory does not exist, so opening fails with ENOENT, and the message carries
	// the full path and the system's error text.
	fs::path missing = dir / "nodir" / "config.json";
	setenv("QOR_CONFIG_FILE", missing.c_str(), 1);
	EXPECT_EQ(load_only(&c), -1);
	EXPECT_EQ(std::string(err), "open/load config '" + missing.string() + "' error, No such file or directory");

	// The path exists but is a directory, which is reported as "Is a directory" instead of being
	// read.
	setenv("QOR_CONFIG_FILE", dir.c_str(), 1);
	EXPECT_EQ(load_only(&c), -1);
	EXPECT_EQ(std::string(err), "open/load config '" + dir.string() + "' error, Is a directory");

	// A huge file is refused before it is read into memory.
	setenv("QOR_CONFIG_FILE", path.c_str(), 1);
	std::string big = doc();
	// The padding is trailing white space, so the text is still valid JSON. Only the size limit
	// can refuse it, one byte over QOR_CONFIG_MAX_FILE.
	big.resize(QOR_CONFIG_MAX_FILE + 1, ' ');
	EXPECT_EQ(load(big, &c), -1);
	EXPECT_EQ(std::string(err), "open/load config '" + path.string() + "' error, File too large");

	// Without the variable the working directory's config.json is read.
	unsetenv("QOR_CONFIG_FILE");
	// A fresh directory without config.json. The message shows the relative name exactly as it was
	// tried, not an absolute path.
	fs::create_directory(dir / "empty");
	fs::current_path(dir / "empty");
	EXPECT_EQ(load_only(&c), -1);
	EXPECT_STREQ(err, "open/load config 'config.json' error, No such file or directory");
	// Back in the test directory, the relative default config.json is the fixture's own file, so
	// loading now succeeds.
	fs::current_path(dir);
	write_text(path, doc(R"("baudrate": 115200,)"));
	ASSERT_EQ(load_only(&c), 0) << err;
	EXPECT_EQ(c.control.baudrate, 115200);
}

TEST_F(ConfigFile, SavedFileReloadsToTheSameRecord)
{
	qor_config c = {};
	// The 40-byte sn and the unknown "extra" and "vendor" keys are loaded first, so the save can
	// be checked for cut text and dropped keys.
	ASSERT_EQ(load(doc(R"("sn": "0123456789abcdefghijklmnopqrstuvwxyzABCD", "extra": 1,)", R"("vendor": "x",)"),
		       &c),
		  0)
		<< err;
	// 0.1 + 0.2 gives 0.30000000000000004. Together with 1/3 and a tiny negative value, this tests
	// how many digits, and whether the sign and exponent, survive the round trip.
	c.control.scan_speed = 0.1 + 0.2;
	c.lidar.p_rot[4] = 1.0 / 3.0; // needs all 17 digits to come back
	c.calculate.b2w_offset[1] = -1e-300;
	char msg[QOR_CONFIG_SAVE_MSG_SIZE] = "untouched";
	// Save returns 1 on success and writes to the same QOR_CONFIG_FILE path that load reads.
	ASSERT_EQ(qor_config_save(&c, msg, sizeof msg), 1);

	std::string saved = read_text(path);
	// The saved file lists every field, including keys the source file never had, such as ip, fps
	// or debug_coll_ctl.
	for (const char *key : {"\"debug_coll_ctl\"", "\"watching_angle\"", "\"ip\"", "\"valid_zone\"", "\"fps\"",
				"\"b2w_rot\"", "\"b2w_offset\""})
		EXPECT_NE(saved.find(key), std::string::npos) << key;
	// Unknown keys are dropped. "wxyzABCD" is the part of the sn past its first 32 bytes, so the
	// save must write the already cut value.
	for (const char *gone : {"extra", "vendor", "note", "wxyzABCD"})
		EXPECT_EQ(saved.find(gone), std::string::npos) << gone;

	qor_config again = {};
	ASSERT_EQ(load_only(&again), 0) << err;
	// The dumps match even though scan_speed lost its last bit, because the dump prints both
	// values as the same text.
	EXPECT_EQ(json_of(again), json_of(c));
	EXPECT_EQ(again.lidar.p_rot[4], 1.0 / 3.0);
	// The JSON printer drops a last bit that it deems noise (0.30000000000000004 becomes 0.3).
	EXPECT_DOUBLE_EQ(again.control.scan_speed, 0.1 + 0.2);
	// The cut sn stays cut after reloading, rather than growing back.
	EXPECT_STREQ(again.control.sn, "0123456789abcdefghijklmnopqrstuv");
}

// The camera's mounting keys came after files were in use: a file without them
// loads with the simulator's camera and dumps exactly as before, a file with
// them keeps them through a save by ctrlweb.
TEST_F(ConfigFile, CameraMountingKeysAreOptionalAndKeptWhenSet)
{
	qor_config c = {};
	ASSERT_EQ(load(doc(), &c), 0) << err;
	// Without mounting keys, the angles and offsets are zero and hfov is 70.
	EXPECT_EQ(c.camera.mount_yaw, 0.0);
	EXPECT_EQ(c.camera.mount_pitch, 0.0);
	EXPECT_EQ(c.camera.mount_x, 0.0);
	EXPECT_EQ(c.camera.hfov, 70.0);
	const std::string plain = json_of(c);
	// At these defaults, neither the JSON dump nor the text dump mentions the mounting keys or
	// hfov.
	EXPECT_EQ(plain.find("mount_"), std::string::npos);
	EXPECT_EQ(plain.find("hfov"), std::string::npos);
	EXPECT_EQ(qor_config_dump_text(&c).find("hfov"), std::string::npos);

	// Only some of the keys are given (mount_y but not mount_x). The rest keep their defaults.
	ASSERT_EQ(load(doc("", "", R"("mount_yaw": -90, "mount_pitch": 12.5, "mount_y": 0.05, "hfov": 60,)"), &c), 0)
		<< err;
	EXPECT_EQ(c.camera.mount_yaw, -90.0);
	EXPECT_EQ(c.camera.mount_pitch, 12.5);
	EXPECT_EQ(c.camera.mount_y, 0.05);
	EXPECT_EQ(c.camera.hfov, 60.0);
	char msg[QOR_CONFIG_SAVE_MSG_SIZE];
	ASSERT_EQ(qor_config_save(&c, msg, sizeof msg), 1) << msg;
	qor_config again = {};
	ASSERT_EQ(load_only(&again), 0) << err;
	EXPECT_EQ(again.camera.mount_yaw, -90.0);
	EXPECT_EQ(again.camera.mount_pitch, 12.5);
	EXPECT_EQ(again.camera.mount_y, 0.05);
	EXPECT_EQ(again.camera.hfov, 60.0);
	// Once hfov is set, the text listing shows it with six decimals and its explanatory comment.
	EXPECT_NE(qor_config_dump_text(&again).find("  hfov       = 60.000000  # camera horizontal field of view, deg\n"),
		  std::string::npos);

	// A record filled by code, not loaded, may hold a field of view of 0: the
	// file saved from it must load again, with the default.
	again.camera.hfov = 0;
	// 0 is outside hfov's accepted range [1, 179], yet the saved file must still load.
	ASSERT_EQ(qor_config_save(&again, msg, sizeof msg), 1) << msg;
	// Reloading into the same record shows hfov back at 70, while mount_yaw still comes from the
	// file.
	ASSERT_EQ(load_only(&again), 0) << err;
	EXPECT_EQ(again.camera.hfov, 70.0);
	EXPECT_EQ(again.camera.mount_yaw, -90.0);
}

TEST_F(ConfigFile, FailedSaveKeepsTheOldFile)
{
	const std::string old = doc();
	write_text(path, old);
	qor_config c = {};
	ASSERT_EQ(load_only(&c), 0) << err;

	// A write cut short (disk full, size limit) must not leave half a file
	// that would stop every program at its next start.
	struct rlimit saved_lim;
	// The current file-size limit is kept so it can be restored right after the save.
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_lim), 0);
	struct rlimit lim = saved_lim;
	// 100 bytes is smaller than the document, so the write fails partway through.
	lim.rlim_cur = 100;
	// Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
	// ignored, the write fails with EFBIG ("File too large") instead.
	auto old_handler = signal(SIGXFSZ, SIG_IGN);
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
	char msg[QOR_CONFIG_SAVE_MSG_SIZE];
	int rc = qor_config_save(&c, msg, sizeof msg);
	// The limit and the handler are restored before any check that could end the test early, so
	// later file writes are not cut.
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved_lim), 0);
	signal(SIGXFSZ, old_handler);

	EXPECT_EQ(rc, 0);
	char expect[QOR_CONFIG_SAVE_MSG_SIZE];
	snprintf(expect, sizeof expect, "save config '%s' error, File too large", path.c_str());
	EXPECT_STREQ(msg, expect);
	// The old file remains byte for byte as it was.
	EXPECT_EQ(read_text(path), old);
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(dir))
		names.push_back(e.path().filename().string());
	// Only config.json is in the directory, so no partial or leftover file remains beside it.
	EXPECT_EQ(names, std::vector<std::string>{"config.json"});

	// A missing directory: the full message fits the caller's 64 bytes here.
	fs::current_path(dir);
	setenv("QOR_CONFIG_FILE", "nodir/c.json", 1);
	EXPECT_EQ(qor_config_save(&c, msg, sizeof msg), 0);
	EXPECT_STREQ(msg, "save config 'nodir/c.json' error, No such file or directory");
}

TEST_F(ConfigFile, SaveThroughSymlinkKeepsLinkAndMode)
{
	fs::path real = dir / "real.json";
	write_text(real, doc());
	// A non-default mode on the target shows whether saving keeps the permissions.
	ASSERT_EQ(chmod(real.c_str(), 0640), 0);
	// The configured path becomes a symlink to real.json, and both loading and saving go through
	// it.
	fs::create_symlink(real, path);
	qor_config c = {};
	ASSERT_EQ(load_only(&c), 0) << err;
	c.control.watching_angle = 45.0;
	char msg[QOR_CONFIG_SAVE_MSG_SIZE];
	ASSERT_EQ(qor_config_save(&c, msg, sizeof msg), 1) << msg;

	// After the save, the path is still a link and the target keeps mode 0640. The new content was
	// written through to the target, not put in place of the link.
	EXPECT_TRUE(fs::is_symlink(path));
	struct stat st;
	ASSERT_EQ(stat(real.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	qor_config again = {};
	ASSERT_EQ(load_only(&again), 0) << err;
	EXPECT_EQ(again.control.watching_angle, 45.0);
}

TEST_F(ConfigFile, DumpStrToFileReplacesWholeFile)
{
	fs::path ip = dir / ".ip";
	int e = 0;
	// The return value is the number of bytes written: 29 for the first text and 11 for the
	// second. The file holds only the shorter text, with no tail of the longer one left over.
	EXPECT_EQ(dump_str_to_file(ip.c_str(), "10.1.2.3/16 with a long tail\n", &e), 29);
	EXPECT_EQ(dump_str_to_file(ip.c_str(), "10.0.0.9/8\n", &e), 11);
	EXPECT_EQ(read_text(ip), "10.0.0.9/8\n");

	// A failure returns -1 and reports errno through the last argument.
	EXPECT_EQ(dump_str_to_file((dir / "nodir" / ".ip").c_str(), "x", &e), -1);
	EXPECT_EQ(e, ENOENT);

	// A device is written, never renamed over.
	EXPECT_EQ(dump_str_to_file("/dev/null", "x", &e), 1);
	struct stat st;
	ASSERT_EQ(stat("/dev/null", &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
}

qor_config sample(void)
{
	// The record is built by hand with values that differ from the loader's defaults (debug flag
	// 1, watching angle 0.5, valid_zone -10 and 30, small store sizes), so the dumps show them.
	qor_config c = {};
	c.debug_coll_ctl = 1;
	strcpy(c.control.type, "QOR");
	strcpy(c.control.sn, "SN1");
	strcpy(c.control.serial, "ttyS3");
	c.control.baudrate = 460800;
	c.control.scan_speed = 5;
	c.control.zero_speed = 20;
	c.control.scan_start_angle = -180;
	c.control.scan_stop_angle = 180;
	c.control.watching_angle = 0.5;
	strcpy(c.lidar.type, "H1");
	strcpy(c.lidar.ip, "127.0.0.1");
	c.lidar.port = 2111;
	c.lidar.p_offset_hori = 0.25;
	c.lidar.p_offset_vert = -0.5;
	for (int i = 0; i < 9; i++)
		c.lidar.p_rot[i] = c.calculate.b2w_rot[i] = i % 4 == 0 ? 1 : 0;
	c.lidar.valid_zone[0] = -10;
	c.lidar.valid_zone[1] = 30;
	strcpy(c.store.path, "/srv/scans");
	c.store.size_mb = 100;
	c.store.margin_mb = 10;
	strcpy(c.camera.type, "IMX415");
	// A caller may fill a text field to the brim without its NUL.
	std::memset(c.camera.device, 'd', sizeof c.camera.device);
	c.camera.width = 1920;
	c.camera.height = 1080;
	c.camera.fps = 1;
	c.camera.hfov = 70;
	c.calculate.b2w_offset[0] = 1;
	c.calculate.b2w_offset[1] = 2;
	c.calculate.b2w_offset[2] = 3;
	return c;
}

TEST(ConfigDump, TextListingIsExact)
{
	qor_config c = sample();
	// Because device has no terminator, the dumps must print exactly its whole buffer, which these
	// tests expect to be 32 'd' bytes.
	const std::string dev(32, 'd');
	const std::string eye = "[1.000000, 0.000000, 0.000000, 0.000000, 1.000000, 0.000000, 0.000000, 0.000000, "
				"1.000000]";
	// The listing starts with "[]" for the top-level keys. Doubles print with six decimals. hfov
	// and the mounting keys are absent, because sample() leaves them at their defaults.
	std::string expect = "[]\n"
			     "  debug_coll_ctl = 1  # default value of coll_ctl for debug\n"
			     "[control]\n"
			     "  type       = \"QOR\"  # Qor type\n"
			     "  sn         = \"SN1\"  # sn number\n"
			     "  serial     = \"ttyS3\"  # control serial device\n"
			     "  baudrate   = 460800  # control serial baudrate\n"
			     "  scan_speed = 5.000000  # scan speed deg/s\n"
			     "  zero_speed = 20.000000  # move speed deg/s\n"
			     "  scan_start_angle = -180.000000  # abs scan start angle\n"
			     "  scan_stop_angle = 180.000000  # abs scan stop angle\n"
			     "  watching_angle = 0.500000  # angle pos in wathcing mode\n"
			     "[lidar]\n"
			     "  type       = \"H1\"  # lidar type\n"
			     "  ip         = \"127.0.0.1\"  # lidar ip addr\n"
			     "  port       = 2111  # lidar port\n"
			     "  p_offset_hori = 0.250000  # offset of hori from center\n"
			     "  p_offset_vert = -0.500000  # offset of vert from center\n"
			     "  p_rot      = " +
			     eye +
			     "  # rot matrix\n"
			     "  valid_zone = [-10.000000, 30.000000]  # valid vertical angle zone\n"
			     "[camera]\n"
			     "  type       = \"IMX415\"  # camera type\n"
			     "  device     = \"" +
			     dev +
			     "\"  # camera device\n"
			     "  width      = 1920  # camera frame width\n"
			     "  height     = 1080  # camera frame height\n"
			     "  fps        = 1.000000  # camera capture fps control\n"
			     "[calculate]\n"
			     "  b2w_rot    = " +
			     eye +
			     "  # body to world rotation matrix\n"
			     "  b2w_offset = [1.000000, 2.000000, 3.000000]  # body to world offsets matrix\n"
			     "[store]\n"
			     "  path       = \"/srv/scans\"  # directory of the recorded scans\n"
			     "  size_mb    = 100  # MiB the scans may take together\n"
			     "  margin_mb  = 10  # MiB of free space the scans leave\n";
	std::string json = json_of(c);
	// The JSON dump and its length are taken from the JSON function itself, so this test fixes
	// only the text layout and how the JSON is appended.
	expect += "config dump to json len=" + std::to_string(json.size()) + ":\n" + json + "\n";
	EXPECT_EQ(qor_config_dump_text(&c), expect);
}

TEST(ConfigDump, JsonHoldsEveryKeyInOrder)
{
	qor_config c = sample();
	std::string text = json_of(c);
	cJSON *root = cJSON_Parse(text.c_str());
	ASSERT_NE(root, nullptr);
	std::vector<std::string> keys;
	// Top-level members are listed, and each object section adds its own keys as "section.key".
	// debug_coll_ctl is a number, so the IsObject check skips looking at its children.
	for (cJSON *s = root->child; s; s = s->next) {
		keys.push_back(s->string);
		for (cJSON *k = s->child; cJSON_IsObject(s) && k; k = k->next)
			keys.push_back(std::string(s->string) + "." + k->string);
	}
	// The key order is fixed: control, lidar, camera, calculate and store, with no camera mounting
	// keys at their defaults.
	const std::vector<std::string> expect = {
		"debug_coll_ctl", "control", "control.type", "control.sn", "control.serial", "control.baudrate",
		"control.scan_speed", "control.zero_speed", "control.scan_start_angle", "control.scan_stop_angle",
		"control.watching_angle", "lidar", "lidar.type", "lidar.ip", "lidar.port", "lidar.p_offset_hori",
		"lidar.p_offset_vert", "lidar.p_rot", "lidar.valid_zone", "camera", "camera.type", "camera.device",
		"camera.width", "camera.height", "camera.fps", "calculate", "calculate.b2w_rot",
		"calculate.b2w_offset", "store", "store.path", "store.size_mb", "store.margin_mb"};
	EXPECT_EQ(keys, expect);
	EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "lidar"), "p_rot")), 9);
	// The unterminated device field must come out as exactly its 32 bytes, with nothing read
	// beyond it.
	EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "camera"), "device")->valuestring,
		     std::string(32, 'd').c_str());
	cJSON_Delete(root);
}

} // namespace
