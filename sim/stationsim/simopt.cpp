// Command-line options of the station simulator.
#include "simopt.h"

#include "simfault.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

const char SIMOPT_USAGE[] =
	"usage: stationsim [options]\n"
	"  --dir DIR              run directory (created if missing; default: new /tmp/stationsim.XXXXXX)\n"
	"  --lidar-port N         lidar TCP port on 127.0.0.1 (default 2111, 0 = any free port)\n"
	"  --encoder-offset DEG   encoder reading minus head angle (default 37.25)\n"
	"  --head-angle DEG       head angle at power-on (default 0)\n"
	"  --scan-rate HZ         lidar scans per second (default 20)\n"
	"  --report-ms N          encoder report interval (default 2)\n"
	"  --camera-size WxH      camera frame size (default 320x240, at most 3840x2160)\n"
	"  --camera-fps F         camera frames per second (default 2)\n"
	"  --camera-mount Y,P,X,Y,Z,FOV  camera mounting on the head: yaw and pitch of its axis (deg),\n"
	"                         lens offset (m, x forward, y left, z up), horizontal field of view (deg);\n"
	"                         also written into config.json (default 0,0,0,0,0,70)\n"
	"  --p-rot A,B,...        lidar rotation, 9 numbers row by row (default 1,0,0,0,0,-1,0,1,0)\n"
	"  --p-offset-hori M      lidar horizontal offset, metres (default 0.05)\n"
	"  --p-offset-vert M      lidar vertical offset, metres (default 0.12)\n"
	"  --model XY             board model letters (default AS)\n"
	"  --fault NAME           start with this fault on (repeatable)\n"
	"  --scan-speed DEG/S     config: scan speed (default 10)\n"
	"  --zero-speed DEG/S     config: positioning speed (default 30)\n"
	"  --scan-range A,B       config: scan start and stop angles (default -180,180)\n"
	"  --watching-angle DEG   config: watching angle (default 0)\n"
	"  --coll-ctl N           config: debug_coll_ctl (default 0)\n"
	"  --devsim-lib PATH      device shim to name in LD_PRELOAD\n"
	"  --help\n";

namespace {

// Option codes start at 256 so that none can equal a character code, nor the '?' that getopt_long
// returns for an unknown option or a missing argument. The empty short-option string given to
// getopt_long means only these long forms are ever accepted.
enum {
	OPT_DIR = 256, OPT_LIDAR_PORT, OPT_ENC_OFFSET, OPT_HEAD_ANGLE, OPT_SCAN_RATE, OPT_REPORT_MS,
	OPT_CAM_SIZE, OPT_CAM_FPS, OPT_CAM_MOUNT, OPT_PROT, OPT_HORI, OPT_VERT, OPT_MODEL, OPT_FAULT, OPT_SCAN_SPEED,
	OPT_ZERO_SPEED, OPT_SCAN_RANGE, OPT_WATCH, OPT_COLL_CTL, OPT_DEVSIM, OPT_HELP,
};

// The all-null entry ends the table for getopt_long, and name_of scans for it the same way. Every
// entry but help takes a required argument, so with opterr cleared a missing value comes back as
// '?' and reaches the default case of simopt_parse.
const struct option LONGOPTS[] = {
	{"dir", required_argument, nullptr, OPT_DIR},
	{"lidar-port", required_argument, nullptr, OPT_LIDAR_PORT},
	{"encoder-offset", required_argument, nullptr, OPT_ENC_OFFSET},
	{"head-angle", required_argument, nullptr, OPT_HEAD_ANGLE},
	{"scan-rate", required_argument, nullptr, OPT_SCAN_RATE},
	{"report-ms", required_argument, nullptr, OPT_REPORT_MS},
	{"camera-size", required_argument, nullptr, OPT_CAM_SIZE},
	{"camera-fps", required_argument, nullptr, OPT_CAM_FPS},
	{"camera-mount", required_argument, nullptr, OPT_CAM_MOUNT},
	{"p-rot", required_argument, nullptr, OPT_PROT},
	{"p-offset-hori", required_argument, nullptr, OPT_HORI},
	{"p-offset-vert", required_argument, nullptr, OPT_VERT},
	{"model", required_argument, nullptr, OPT_MODEL},
	{"fault", required_argument, nullptr, OPT_FAULT},
	{"scan-speed", required_argument, nullptr, OPT_SCAN_SPEED},
	{"zero-speed", required_argument, nullptr, OPT_ZERO_SPEED},
	{"scan-range", required_argument, nullptr, OPT_SCAN_RANGE},
	{"watching-angle", required_argument, nullptr, OPT_WATCH},
	{"coll-ctl", required_argument, nullptr, OPT_COLL_CTL},
	{"devsim-lib", required_argument, nullptr, OPT_DEVSIM},
	{"help", no_argument, nullptr, OPT_HELP},
	{nullptr, 0, nullptr, 0},
};

// Maps an option code back to its long name for error messages by a linear scan of LONGOPTS. A
// code that is not in the table, such as '?', gives "?".
const char *name_of(int c)
{
	for (const option *o = LONGOPTS; o->name; o++)
		if (o->val == c)
			return o->name;
	return "?";
}

// Parses a list of `n` comma-separated finite numbers.
bool numbers(const char *s, double *out, int n)
{
	// strtod skips leading blanks, and only a comma may follow each number but the last. For n=2,
	// "1,2" passes; "1 ,2" fails because the blank is not a comma; "1,2," fails the final test.
	// Values are stored as they are parsed, so on failure out may hold the numbers read so far.
	const char *p = s;
	for (int i = 0; i < n; i++) {
		char *end = nullptr;
		// errno is cleared before each call so that an out-of-range value such as "1e999" (ERANGE)
		// is caught. isfinite rejects the "inf" and "nan" that strtod accepts.
		errno = 0;
		out[i] = std::strtod(p, &end);
		if (end == p || errno || !std::isfinite(out[i]))
			return false;
		p = end;
		if (i + 1 < n) {
			if (*p != ',')
				return false;
			p++;
		}
	}
	// Anything after the last number, even a blank, fails the parse.
	return *p == 0;
}

// Bounds are inclusive. out is written even when the value lies outside them, so a rejected option
// still leaves its field changed.
bool number_in(const char *s, double lo, double hi, double *out)
{
	return numbers(s, out, 1) && *out >= lo && *out <= hi;
}

// Base 10 only, and the whole string must be consumed. errno catches values beyond long. The range
// check runs before the narrowing cast, so with the bounds used here (at most 65535) the value
// always fits an int.
bool int_in(const char *s, long lo, long hi, int *out)
{
	char *end = nullptr;
	errno = 0;
	long v = std::strtol(s, &end, 10);
	if (end == s || *end || errno || v < lo || v > hi)
		return false;
	*out = static_cast<int>(v);
	return true;
}

} // namespace

int simopt_parse(int argc, char **argv, simopt *o, std::string *err)
{
	// The lidar mount is filled before any option is read, so --p-rot, --p-offset-hori and
	// --p-offset-vert each replace only their own fields of it. Every other field keeps whatever o
	// held on entry.
	lidarscan_default_mount(&o->mount);
	// Resetting optind restarts getopt's scan, so the function can parse a second argument vector
	// in the same process. opterr=0 silences getopt's own messages, leaving err as the only
	// report.
	optind = 1;
	opterr = 0;
	int c;
	while ((c = getopt_long(argc, argv, "", LONGOPTS, nullptr)) != -1) {
		const char *a = optarg;
		bool ok = true;
		double v[2];
		switch (c) {
		case OPT_DIR:
			o->dir = a;
			ok = !o->dir.empty();
			break;
		case OPT_LIDAR_PORT:
			ok = int_in(a, 0, 65535, &o->lidar_port);
			break;
		case OPT_ENC_OFFSET:
			ok = number_in(a, -360.0, 360.0, &o->enc_offset);
			break;
		case OPT_HEAD_ANGLE:
			ok = number_in(a, -180.0, 180.0, &o->head_angle);
			break;
		case OPT_SCAN_RATE:
			ok = number_in(a, 1.0, 100.0, &o->scan_rate);
			break;
		case OPT_REPORT_MS:
			ok = int_in(a, 1, 1000, &o->report_ms);
			break;
		case OPT_CAM_SIZE:
			// Each side is checked separately: "640x480" sets 640 and 480, while "8x480" fails the
			// lower bound of 16. A rejected value can still leave cam_w or cam_h changed.
			ok = std::sscanf(a, "%dx%d", &o->cam_w, &o->cam_h) == 2 && o->cam_w >= 16 && o->cam_h >= 16 &&
			     o->cam_w <= 3840 && o->cam_h <= 2160;
			break;
		case OPT_CAM_FPS:
			ok = number_in(a, 0.1, 60.0, &o->cam_fps);
			break;
		case OPT_CAM_MOUNT: {
			// The ranges the station's configuration accepts.
			double m[6];
			// In order: yaw, pitch, x, y, z and field of view, as in SIMOPT_USAGE. The first five
			// are bounded by absolute value; the field of view must lie in 1..179 degrees.
			ok = numbers(a, m, 6) && std::fabs(m[0]) <= 360.0 && std::fabs(m[1]) <= 90.0 &&
			     std::fabs(m[2]) <= 2.0 && std::fabs(m[3]) <= 2.0 && std::fabs(m[4]) <= 2.0 && m[5] >= 1.0 &&
			     m[5] <= 179.0;
			// Unlike the other options, this one changes o only when all six values pass.
			if (ok)
				o->cam_mount = camimg_mount{m[0], m[1], m[2], m[3], m[4], m[5]};
			break;
		}
		case OPT_PROT:
			// Nine finite numbers, row by row, with no range check on any of them.
			ok = numbers(a, o->mount.p_rot, 9);
			break;
		case OPT_HORI:
			ok = number_in(a, -1.0, 1.0, &o->mount.p_offset_hori);
			break;
		case OPT_VERT:
			ok = number_in(a, -1.0, 1.0, &o->mount.p_offset_vert);
			break;
		case OPT_MODEL: {
			size_t n = std::strlen(a);
			// One or two letters. Each char is cast to unsigned char because isalpha is undefined
			// for negative values other than EOF.
			ok = n >= 1 && n <= 2 && std::isalpha(static_cast<unsigned char>(a[0])) &&
			     (n == 1 || std::isalpha(static_cast<unsigned char>(a[1])));
			if (ok) {
				o->model[0] = a[0];
				// With one letter only the first is replaced: "--model B" over the default "AS"
				// gives "BS".
				if (n == 2)
					o->model[1] = a[1];
			}
			break;
		}
		case OPT_FAULT: {
			// A zero bit marks an unknown name. Known bits accumulate, so repeating --fault turns
			// on each named fault.
			uint32_t bit = simfault_by_name(a);
			ok = bit != 0;
			o->faults |= bit;
			break;
		}
		case OPT_SCAN_SPEED:
			ok = number_in(a, 0.1, 6000.0, &o->scan_speed);
			break;
		case OPT_ZERO_SPEED:
			ok = number_in(a, 0.1, 6000.0, &o->zero_speed);
			break;
		case OPT_SCAN_RANGE:
			// Start must be below stop, and both must lie within ±270: "-90,90" passes, "90,-90"
			// fails.
			ok = numbers(a, v, 2) && v[0] >= -270.0 && v[1] <= 270.0 && v[0] < v[1];
			o->scan_start = v[0];
			o->scan_stop = v[1];
			break;
		case OPT_WATCH:
			ok = number_in(a, -270.0, 270.0, &o->watch_angle);
			break;
		case OPT_COLL_CTL:
			// Only 0 or 1 is accepted.
			ok = int_in(a, 0, 1, &o->coll_ctl);
			break;
		case OPT_DEVSIM:
			o->devsim_lib = a;
			break;
		case OPT_HELP:
			// Parsing goes on after --help, so a bad option later on the line still fails.
			o->help = true;
			break;
		default:
			*err = std::string("unknown or incomplete option '") + argv[optind - 1] + "'";
			return -1;
		}
		if (!ok) {
			*err = std::string("bad value '") + a + "' for --" + name_of(c);
			return -1;
		}
	}
	// GNU getopt_long moves non-option arguments behind the options, so a stray word anywhere on
	// the line is found here.
	if (optind < argc) {
		*err = std::string("unexpected argument '") + argv[optind] + "'";
		return -1;
	}
	return 0;
}
