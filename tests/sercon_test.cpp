// sercon: command lines, and the console run against a board on a
// pseudo-terminal (frames on the line, answers on the console).
#include "sercmd/sercmd_frame.h"
#include "console.h"

#include "config/qor_config.h"
#include "simrun.h"
#include "boardpty.h"
#include "testproc.h"
#include "teststation.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Command lines

struct line_case {
	const char *name;
	std::string input;
	std::vector<std::string> lines; // what successive reads return, then end of input
};

TEST(SerconLine, ReadsWholeLinesAndDropsOverlongTails)
{
	const std::string long511(511, 'x');
	const line_case cases[] = {
		{"plain lines", "a 90\nq\n", {"a 90", "q"}},
		{"carriage return cut", "s\r\nl\r\n", {"s", "l"}},
		{"last line without line end", "q\nv 5", {"q", "v 5"}},
		{"empty line kept as empty", "\nq\n", {"", "q"}},
		{"exactly the limit", long511 + "\nq\n", {long511, "q"}},
		// The tail "R" of an over-long line must not become a rotate command.
		{"over-long tail dropped", "b" + std::string(520, ' ') + "R\ns\n", {"b" + std::string(510, ' '), "s"}},
		{"over-long last line", std::string(600, 'z'), {std::string(511, 'z')}},
	};
	for (const auto &c : cases) {
		std::string in = c.input;
		FILE *f = fmemopen(in.data(), in.size(), "r");
		ASSERT_NE(f, nullptr);
		char buf[SERCON_LINE_MAX + 1];
		for (const auto &want : c.lines) {
			ASSERT_EQ(sercon_read_line(f, buf, sizeof buf), 0) << c.name;
			EXPECT_EQ(std::string(buf), want) << c.name;
		}
		EXPECT_EQ(sercon_read_line(f, buf, sizeof buf), -1) << c.name << ": end of input";
		fclose(f);
	}
}

TEST(SerconLine, LetterAndNumber)
{
	struct {
		const char *line;
		char letter;
		double number;
	} cases[] = {
		{"a 90", 'A', 90.0}, {"A-10.5", 'A', -10.5}, {"v 200", 'V', 200.0}, {"l", 'L', 0.0},
		{"q junk", 'Q', 0.0}, {" a 5", ' ', 0.0},   {"b", 'B', 0.0},
	};
	for (const auto &c : cases) {
		sercon_cmd cmd = sercon_parse(c.line);
		EXPECT_EQ(cmd.letter, c.letter) << c.line;
		EXPECT_DOUBLE_EQ(cmd.number, c.number) << c.line;
	}
}

TEST(SerconLine, SpeedLimits)
{
	struct {
		double requested, speed;
	} cases[] = {{200, 100}, {0, 0.5}, {-3, 0.5}, {37.5, 37.5}, {0.5, 0.5}, {100, 100}, {1e300, 100},
		     {-HUGE_VAL, 0.5}, {HUGE_VAL, 100}};
	for (const auto &c : cases) {
		double speed = 20;
		ASSERT_EQ(sercon_set_speed(c.requested, &speed), 0) << c.requested;
		EXPECT_EQ(speed, c.speed) << c.requested;
	}
	double speed = 20;
	EXPECT_EQ(sercon_set_speed(std::nan(""), &speed), -1);
	EXPECT_EQ(speed, 20) << "a refused value keeps the speed";
}

// ---------------------------------------------------------------------------
// A control board on a pseudo-terminal: records the station's frames and
// answers commands with acknowledgements and state polls with state reports.

bytes hex(const char *text)
{
	bytes b;
	std::istringstream in(text);
	unsigned v;
	while (in >> std::hex >> v)
		b.push_back(static_cast<uint8_t>(v));
	return b;
}

const bytes GETSTATE = hex("7B A6 43 41 A4 7D");
const bytes READPARAMS = hex("7B A6 43 52 B7 7D");
const bytes SOFTRESET = hex("7B A6 43 45 A0 7D");
// st 2, turn 1, angle 12.34, 25.5 degrees, sw 3 'T' 'X', err 0x0a
const bytes STATE = board_frame('A', 'S', {2, 1, 0x04, 0xD2, 0x00, 0xFF, 3, 'T', 'X', 0x0A});
// gear 50, elec_gear 1000, limits 170.0 / -170.0, learn 123456 / 77, heater 5.0 / 15.5
const bytes PARAM = board_frame('A', 'P', {50, 0x03, 0xE8, 0x06, 0xA4, 0xF9, 0x5C, 0x00, 0x01, 0xE2, 0x40, 0x00, 0x4D,
				     0x00, 0x32, 0x00, 0x9B});

class board_double {
public:
	board_double()
	{
		line_.start([this](const bytes &f) { handle(f); });
	}
	~board_double() { line_.stop(); }
	const std::string &path() const { return line_.path(); }
	// Frames received, state polls left out; line noise shows up here as single bytes.
	std::vector<bytes> commands()
	{
		std::lock_guard<std::mutex> lk(lock_);
		return commands_;
	}

	// Forgets the frames received, for a second run of a console.
	void forget()
	{
		std::lock_guard<std::mutex> lk(lock_);
		commands_.clear();
	}

	std::atomic<bool> answer{true}; // false: a board that never says anything

private:
	void handle(const bytes &f)
	{
		if (f != GETSTATE) {
			std::lock_guard<std::mutex> lk(lock_);
			commands_.push_back(f);
		}
		if (!answer)
			return;
		if (f == GETSTATE)
			line_.write_raw(STATE);
		else if (f == READPARAMS)
			line_.write_raw(PARAM);
		else
			line_.write_raw(board_frame('A', 'C', {static_cast<uint8_t>(f == SOFTRESET ? 3 : 0)}));
	}

	std::mutex lock_;
	std::vector<bytes> commands_;
	// Last: its thread calls the members above and is stopped before they go.
	board_pty line_;
};

std::string config_json(const std::string &serial)
{
	return R"({"control": {"type": "QOR-TX", "sn": "SN42", "serial": ")" + serial +
	       R"(", "baudrate": 460800},
 "lidar": {"type": "H1", "p_offset_hori": 0.1, "p_offset_vert": 0.2, "p_rot": [1,0,0, 0,1,0, 0,0,1]},
 "camera": {}, "calculate": {}})";
}

// The console output after "Main loop enter", with the ages replaced by '*'
// and stored in *ages, and the reader thread's own lines left out.
std::string console_part(const std::string &out, std::vector<double> *ages)
{
	size_t at = out.find("Main loop enter\n");
	if (at == std::string::npos)
		return "(no main loop)";
	std::istringstream in(out.substr(at + 16));
	std::string line, text;
	static const std::regex age("elapsed=([0-9.]+)$");
	while (std::getline(in, line)) {
		if (line.rfind("SerCmd read thread", 0) == 0)
			continue;
		std::smatch m;
		if (std::regex_search(line, m, age)) {
			ages->push_back(std::stod(m[1]));
			line = std::regex_replace(line, age, "elapsed=*");
		}
		text += line + "\n";
	}
	return text;
}

// The same where every report shown must be fresh: the answer to the command.
std::string console_part(const std::string &out)
{
	std::vector<double> ages;
	std::string text = console_part(out, &ages);
	for (double a : ages)
		EXPECT_LT(a, 0.5) << text;
	return text;
}

class SerconConsole : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(board_.path().empty());
		cfg_path_ = dir_.file("config.json");
		ASSERT_TRUE(write_file(cfg_path_, config_json(board_.path())));
	}
	// Runs the console over `input` to its end; returns its exit status. The console
	// takes the board's answer 20 ms after each command; a machine too loaded for the
	// board double to answer in that time shows the answer before instead. Such a run
	// is repeated once, so that only a console that shows the wrong answer twice fails.
	int run(const std::string &input, int timeout_ms = 30000)
	{
		int rc = run_once(input, timeout_ms);
		if (rc == 0 && answered_late(proc_.out())) {
			board_.forget();
			rc = run_once(input, timeout_ms);
		}
		return rc;
	}

	int run_once(const std::string &input, int timeout_ms)
	{
		if (!proc_.start_with_stdin({bin_path("sercon")}, {"QOR_CONFIG_FILE=" + cfg_path_}, dir_.path(),
					    "sercon"))
			return -2;
		if (!input.empty() &&
		    write(proc_.stdin_fd(), input.data(), input.size()) != static_cast<ssize_t>(input.size()))
			return -3;
		proc_.close_stdin();
		return proc_.wait_exit(timeout_ms);
	}

	// True when a report shown after a command other than V (which sends nothing and
	// shows the one before) is half a second old or more.
	static bool answered_late(const std::string &out)
	{
		std::istringstream in(out);
		std::string line;
		char letter = 0;
		static const std::regex cmd("^cmd '(.)' success$"), age("elapsed=([0-9.]+)$");
		while (std::getline(in, line)) {
			std::smatch m;
			if (std::regex_search(line, m, cmd))
				letter = m[1].str()[0];
			else if (std::regex_search(line, m, age) && letter != 'V' && std::stod(m[1]) >= 0.5)
				return true;
		}
		return false;
	}

	test_dir dir_;
	board_double board_;
	std::string cfg_path_;
	test_proc proc_;
};

TEST_F(SerconConsole, PrintsConfigurationAndEndsAtEndOfInput)
{
	ASSERT_EQ(run(""), 0) << proc_.err();

	ASSERT_EQ(setenv("QOR_CONFIG_FILE", cfg_path_.c_str(), 1), 0);
	qor_config cfg;
	char err[QOR_CONFIG_ERR_SIZE];
	ASSERT_EQ(qor_config_load(&cfg, err, sizeof err), 0) << err;
	const std::string head =
		qor_config_dump_text(&cfg) + "Using sercmd serial=" + board_.path() + " baudrate=460800\n";
	const std::string out = proc_.out();
	EXPECT_EQ(out.substr(0, head.size()), head);
	EXPECT_NE(out.find("Main loop enter\n"), std::string::npos);
	EXPECT_EQ(console_part(out), "");
	EXPECT_EQ(proc_.err(), "");
	EXPECT_TRUE(board_.commands().empty()) << "nothing is sent to the board at start";
}

TEST_F(SerconConsole, MotionCommandsAndSpeedLimits)
{
	ASSERT_EQ(run("l\nr\ns\na 90\nA -10\nv 200\nl\nv 0\nr\nv 37.5\na 12.345\n"), 0) << proc_.err();

	const std::vector<bytes> want = {
		hex("7B AB 4D 43 53 00 01 00 C8 3F 7D"), // counter-clockwise at 20 deg/s
		hex("7B AB 4D 43 53 FF FF 00 C8 3E 7D"), // clockwise
		hex("7B AB 4D 41 50 00 00 00 00 F7 7D"), // stop
		hex("7B AB 4D 41 53 23 28 00 C8 37 7D"), // 90 deg at 20 deg/s
		hex("7B AB 4D 41 53 FC 18 00 C8 D8 7D"), // -10 deg
		board_frame('M', 'C', {'S', 0x00, 0x01, 0x03, 0xE8}), // 200 limited to 100 deg/s
		board_frame('M', 'C', {'S', 0xFF, 0xFF, 0x00, 0x05}), // 0 raised to 0.5 deg/s
		board_frame('M', 'A', {'S', 0x04, 0xD2, 0x01, 0x77}), // 12.345 deg as 1234, at 37.5 deg/s
	};
	EXPECT_EQ(board_.commands(), want);

	const std::string letters = "LRSAAVLVRVA";
	std::string expect;
	for (char c : letters)
		expect += std::string("cmd '") + c + "' success\nsercmd_get_ack code=0 elapsed=*\n";
	std::vector<double> ages;
	EXPECT_EQ(console_part(proc_.out(), &ages), expect);
	ASSERT_EQ(ages.size(), letters.size());
	for (size_t i = 0; i < ages.size(); i++) {
		// V sends nothing: it shows the previous command's acknowledgement,
		// one console pause old.
		if (letters[i] == 'V')
			EXPECT_GT(ages[i], 0.9) << i;
		else
			EXPECT_LT(ages[i], 0.5) << i;
	}
}

TEST_F(SerconConsole, MiscCommandsReportsAndHelp)
{
	ASSERT_EQ(run("p\no\nc\nz\nx\nq\nh\n"), 0) << proc_.err();

	const std::vector<bytes> want = {READPARAMS, hex("7B A6 43 49 AC 7D"), SOFTRESET, hex("7B A6 43 43 A6 7D"),
					 hex("7B A6 43 44 A1 7D")};
	EXPECT_EQ(board_.commands(), want);

	const std::string expect =
		"cmd 'P' success\n"
		"Param: gear=50 elec_gear=1000 limit=[170.0 -170.0] learn=[123456 77] heater=[5.0 15.5] elapsed=*\n"
		"cmd 'O' success\nsercmd_get_ack code=0 elapsed=*\n"
		"cmd 'C' success\nsercmd_get_ack code=3 elapsed=*\n"
		"cmd 'Z' success\nsercmd_get_ack code=0 elapsed=*\n"
		"cmd 'X' success\nsercmd_get_ack code=0 elapsed=*\n"
		"cmd 'Q' success\n"
		"State: st=2 turn=1 angle=12.34 tempre=25.5 sw=[3 T X] err=0x0a elapsed=*\n" +
		bin_path("sercon") +
		" input command help\n"
		" L => counter-clockwise rotate\n R => clockwise rotate\n S => stop rotate\n Q => get state\n"
		" P => read params\n A DEGS\\n => goto DEGS\n O => init ok\n N => set error\n C => softreset\n"
		" Z => selfcheck\n X => selflearn\n"
		"cmd 'H' success\n";
	EXPECT_EQ(console_part(proc_.out()), expect);
	EXPECT_NE(proc_.err().find("sercmd ack code=3\n"), std::string::npos);
}

TEST_F(SerconConsole, RefusedAndUnsupportedCommandsSendNothing)
{
	// The over-long line ends in "R": it must not rotate the head.
	const std::string overlong = "b" + std::string(600, ' ') + "R\n";
	// Targets whose degrees x 100 do not fit the board's signed 16-bit field
	// would reach it as other angles (400 as -255.36).
	ASSERT_EQ(run("n\nb\n a\n\na nan\na 1e30\na 400\na -327.69\na 1e300\nv nan\nl\n" + overlong + "s\n"), 0)
		<< proc_.err();

	const std::vector<bytes> want = {
		board_frame('M', 'C', {'S', 0x00, 0x01, 0x00, 0xC8}), // still 20 deg/s after the refused speed
		hex("7B AB 4D 41 50 00 00 00 00 F7 7D"),
	};
	EXPECT_EQ(board_.commands(), want);
	EXPECT_EQ(proc_.err(), "cmd 'N' error, Invalid Arguments\n"
			       "cmd 'B' not supported\n"
			       "cmd ' ' not supported\n"
			       "cmd 'A' error, Invalid Arguments\n"
			       "cmd 'A' error, Invalid Arguments\n"
			       "cmd 'A' error, Invalid Arguments\n"
			       "cmd 'A' error, Invalid Arguments\n"
			       "cmd 'A' error, Invalid Arguments\n"
			       "cmd 'V' error, Invalid Arguments\n"
			       "cmd 'B' not supported\n");
	EXPECT_EQ(console_part(proc_.out()), "cmd 'L' success\nsercmd_get_ack code=0 elapsed=*\n"
					     "cmd 'S' success\nsercmd_get_ack code=0 elapsed=*\n");
}

TEST_F(SerconConsole, NoDataBeforeAnyReport)
{
	board_.answer = false;
	ASSERT_EQ(run("q\np\ns\n"), 0) << proc_.err();

	EXPECT_EQ(proc_.err(), "cmd 'Q' error, No data\n"
			       "sercmd_get_param error, No data\n"
			       "sercmd_get_ack error, No data\n");
	EXPECT_EQ(console_part(proc_.out()), "cmd 'P' success\ncmd 'S' success\n");
	EXPECT_EQ(board_.commands(), (std::vector<bytes>{READPARAMS, hex("7B AB 4D 41 50 00 00 00 00 F7 7D")}));
}

// The simulator's board waits for the initialisation confirmation before it
// moves, and refuses targets beyond its soft limits.
TEST(SerconSimulator, DrivesTheSimulatedBoard)
{
	const std::string expected =
		"cmd 'Q' success\n"
		"State: st=1 turn=0 angle=0.00 tempre=31.5 sw=[3 A S] err=0x00 elapsed=*\n"
		"cmd 'P' success\n"
		"Param: gear=30 elec_gear=10000 limit=[270.0 -270.0] learn=[123456 1024] heater=[5.0 40.0] "
		"elapsed=*\n"
		"cmd 'A' success\nsercmd_get_ack code=2 elapsed=*\n" // not initialised yet
		"cmd 'O' success\nsercmd_get_ack code=0 elapsed=*\n"
		"cmd 'A' success\nsercmd_get_ack code=0 elapsed=*\n"
		// 10 degrees at 20 deg/s: there a second later.
		"cmd 'Q' success\n"
		"State: st=0 turn=0 angle=10.00 tempre=31.5 sw=[3 A S] err=0x00 elapsed=*\n"
		"cmd 'A' success\nsercmd_get_ack code=3 elapsed=*\n" // beyond the soft limit
		"cmd 'S' success\nsercmd_get_ack code=0 elapsed=*\n";
	// sercon shows the board's last answer 20 ms after a command. A sanitizer build of
	// the simulator may answer later on a loaded machine, and sercon then shows the
	// answer before (its age tells): such a run is tried again there.
	const int attempts = STATION_SLOW > 1 ? 3 : 1;
	for (int attempt = 1; attempt <= attempts; attempt++) {
		test_dir dir;
		sim_run sim;
		ASSERT_TRUE(sim.start(dir));
		test_proc p;
		ASSERT_TRUE(p.start_with_stdin({bin_path("sercon")}, {"QOR_CONFIG_FILE=" + sim.config()}, dir.path(),
					       "sercon"));
		const std::string input = "q\np\na 10\no\na 10\nq\na 300\nn\ns\n";
		ASSERT_EQ(write(p.stdin_fd(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
		p.close_stdin();
		ASSERT_EQ(p.wait_exit(30000), 0) << p.err();
		std::vector<double> ages;
		std::string text = console_part(p.out(), &ages);
		if (attempt < attempts && std::any_of(ages.begin(), ages.end(), [](double a) { return a >= 0.5; }))
			continue;
		for (double a : ages)
			EXPECT_LT(a, 0.5) << text;
		EXPECT_EQ(text, expected);
		EXPECT_EQ(p.err(), "sercmd ack code=2\nsercmd ack code=3\ncmd 'N' error, Invalid Arguments\n");
		break;
	}
}

TEST(SerconStart, FailuresEndWithStatus255)
{
	test_dir dir;
	struct {
		const char *name;
		std::string config; // empty: no file at all
		std::string err;
	} cases[] = {
		{"missing config", "",
		 "load config file failed, open/load config '" + dir.file("none.json") +
			 "' error, No such file or directory\n"},
		{"missing device", config_json("/nonexistent/ttyQ9"),
		 "sercmd_create '/nonexistent/ttyQ9:460800' error, No such file or directory\n"},
	};
	for (const auto &c : cases) {
		std::string path = dir.file("none.json");
		if (!c.config.empty()) {
			path = dir.file("config.json");
			ASSERT_TRUE(write_file(path, c.config));
		}
		test_proc p;
		ASSERT_TRUE(p.start({bin_path("sercon")}, {"QOR_CONFIG_FILE=" + path}, dir.path(), "sercon"));
		EXPECT_EQ(p.wait_exit(10000), 255) << c.name;
		EXPECT_EQ(p.err(), c.err) << c.name;
		EXPECT_EQ(p.out().find("Main loop enter"), std::string::npos) << c.name;
	}
}

} // namespace
