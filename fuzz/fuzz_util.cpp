// Scratch directory of the fuzz entry points.
#include "fuzz_util.h"

#include "config/qor_config.h"

#include <dirent.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

std::string g_dir;

void remove_dir()
{
	if (g_dir.empty())
		return;
	if (DIR *d = opendir(g_dir.c_str())) {
		while (dirent *e = readdir(d)) {
			if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
				(void)unlink((g_dir + "/" + e->d_name).c_str());
		}
		closedir(d);
	}
	(void)rmdir(g_dir.c_str());
}

} // namespace

const std::string &fuzz_scratch_dir()
{
	if (!g_dir.empty())
		return g_dir;
	// fuzz/run.sh names a directory of its own and removes it after each target: the
	// fuzzer's timed exit does not always run the atexit handlers.
	const char *base = getenv("QOR_FUZZ_SCRATCH");
	if (!base || !*base)
		base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
	if (!base)
		base = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
	std::string tmpl = std::string(base) + "/qor-fuzz-XXXXXX";
	if (!mkdtemp(tmpl.data())) {
		std::perror("fuzz scratch directory");
		std::abort();
	}
	g_dir = tmpl;
	std::atexit(remove_dir);
	return g_dir;
}

namespace {

// Through the configuration file a double keeps its value to within one rounding of
// the last digit: the JSON printer settles for 15 significant digits whenever they read
// back within DBL_EPSILON relative, which is how the library prints every number.
bool same_f64(const double *a, const double *b, int n, bool exact)
{
	for (int i = 0; i < n; i++) {
		if (std::memcmp(&a[i], &b[i], sizeof a[i]) == 0)
			continue;
		if (exact || !std::isfinite(a[i]) || !std::isfinite(b[i]))
			return false;
		const double m = std::fmax(std::fabs(a[i]), std::fabs(b[i]));
		if (std::fabs(a[i] - b[i]) > m * DBL_EPSILON)
			return false;
	}
	return true;
}

} // namespace

bool fuzz_same_config(const qor_config &a, const qor_config &b, bool exact)
{
	auto same = [exact](const double *x, const double *y, int n) { return same_f64(x, y, n, exact); };
	const auto &ac = a.control, &bc = b.control;
	const auto &al = a.lidar, &bl = b.lidar;
	const auto &am = a.camera, &bm = b.camera;
	return a.debug_coll_ctl == b.debug_coll_ctl && std::strcmp(ac.type, bc.type) == 0 &&
	       std::strcmp(ac.sn, bc.sn) == 0 && std::strcmp(ac.serial, bc.serial) == 0 &&
	       ac.baudrate == bc.baudrate && same(&ac.scan_speed, &bc.scan_speed, 1) &&
	       same(&ac.zero_speed, &bc.zero_speed, 1) &&
	       same(&ac.scan_start_angle, &bc.scan_start_angle, 1) &&
	       same(&ac.scan_stop_angle, &bc.scan_stop_angle, 1) &&
	       same(&ac.watching_angle, &bc.watching_angle, 1) && std::strcmp(al.type, bl.type) == 0 &&
	       std::strcmp(al.ip, bl.ip) == 0 && al.port == bl.port &&
	       same(&al.p_offset_hori, &bl.p_offset_hori, 1) &&
	       same(&al.p_offset_vert, &bl.p_offset_vert, 1) && same(al.p_rot, bl.p_rot, 9) &&
	       same(al.valid_zone, bl.valid_zone, 2) && std::strcmp(am.type, bm.type) == 0 &&
	       std::strcmp(am.device, bm.device) == 0 && am.width == bm.width && am.height == bm.height &&
	       same(&am.fps, &bm.fps, 1) && same(a.calculate.b2w_rot, b.calculate.b2w_rot, 9) &&
	       same(a.calculate.b2w_offset, b.calculate.b2w_offset, 3);
}
