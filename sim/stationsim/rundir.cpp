// The simulator's run directory.
#include "rundir.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// Prepares the run directory and writes the files the daemons read from it. rundir_prepare creates
// or checks the directory and rewrites o->dir as an absolute path, which rundir_config_json and
// the caller's file paths then build on. rundir_config_json turns the options, the lidar port and
// the serial name into formatted JSON, and rundir_env_sh turns variables into shell export lines.
// rundir_write_file puts either text in place through a temporary file and a rename.
// rundir_default_devsim_lib finds the preload library relative to the running executable.
int rundir_prepare(simopt *o, bool *created, std::string *err)
{
	*created = false;
	if (o->dir.empty()) {
		// The template is a writable array because mkdtemp replaces the X's in place. The result
		// is already absolute, so no realpath is needed on this path.
		char tmpl[] = "/tmp/stationsim.XXXXXX";
		if (!::mkdtemp(tmpl)) {
			*err = std::string("cannot create a run directory: ") + std::strerror(errno);
			return -1;
		}
		o->dir = tmpl;
		*created = true;
		return 0;
	}
	// EEXIST is accepted so that an existing directory can be reused; *created then stays false.
	if (::mkdir(o->dir.c_str(), 0700) == 0) {
		*created = true;
	} else if (errno != EEXIST) {
		*err = "cannot create run directory " + o->dir + ": " + std::strerror(errno);
		return -1;
	}
	char real[PATH_MAX];
	// realpath resolves relative parts and symbolic links, and fails if the path cannot be
	// reached.
	if (!::realpath(o->dir.c_str(), real)) {
		*err = "run directory " + o->dir + ": " + std::strerror(errno);
		return -1;
	}
	struct stat sb;
	// This catches an existing non-directory whose name made mkdir fail with EEXIST.
	if (::stat(real, &sb) < 0 || !S_ISDIR(sb.st_mode)) {
		*err = "run directory " + o->dir + " is not a directory";
		return -1;
	}
	// Absolute, since every path written into the files must work from anywhere.
	o->dir = real;
	return 0;
}

static cJSON *numbers(const double *v, int n)
{
	return cJSON_CreateDoubleArray(v, n);
}

std::string rundir_config_json(const simopt &o, int lidar_port, const std::string &serial)
{
	// The deleter frees the whole tree, including every child added below, on return.
	std::unique_ptr<cJSON, void (*)(cJSON *)> root(cJSON_CreateObject(), cJSON_Delete);
	cJSON *r = root.get();
	cJSON_AddNumberToObject(r, "debug_coll_ctl", o.coll_ctl);
	cJSON *c = cJSON_AddObjectToObject(r, "control");
	cJSON_AddStringToObject(c, "type", "QOR-SIM");
	cJSON_AddStringToObject(c, "sn", "SIM00000001");
	cJSON_AddStringToObject(c, "serial", serial.c_str());
	cJSON_AddNumberToObject(c, "baudrate", 460800);
	cJSON_AddNumberToObject(c, "scan_speed", o.scan_speed);
	cJSON_AddNumberToObject(c, "zero_speed", o.zero_speed);
	cJSON_AddNumberToObject(c, "scan_start_angle", o.scan_start);
	cJSON_AddNumberToObject(c, "scan_stop_angle", o.scan_stop);
	cJSON_AddNumberToObject(c, "watching_angle", o.watch_angle);
	cJSON *l = cJSON_AddObjectToObject(r, "lidar");
	cJSON_AddStringToObject(l, "type", "H1");
	cJSON_AddStringToObject(l, "ip", "127.0.0.1");
	cJSON_AddNumberToObject(l, "port", lidar_port);
	cJSON_AddNumberToObject(l, "p_offset_hori", o.mount.p_offset_hori);
	cJSON_AddNumberToObject(l, "p_offset_vert", o.mount.p_offset_vert);
	cJSON_AddItemToObject(l, "p_rot", numbers(o.mount.p_rot, 9));
	const double zone[2] = {0.0, 0.0};
	cJSON_AddItemToObject(l, "valid_zone", numbers(zone, 2));
	cJSON *cam = cJSON_AddObjectToObject(r, "camera");
	cJSON_AddStringToObject(cam, "type", "SIMCAM");
	cJSON_AddStringToObject(cam, "device", "/dev/video0");
	cJSON_AddNumberToObject(cam, "width", o.cam_w);
	cJSON_AddNumberToObject(cam, "height", o.cam_h);
	cJSON_AddNumberToObject(cam, "fps", o.cam_fps);
	cJSON_AddNumberToObject(cam, "mount_yaw", o.cam_mount.yaw_deg);
	cJSON_AddNumberToObject(cam, "mount_pitch", o.cam_mount.pitch_deg);
	cJSON_AddNumberToObject(cam, "mount_x", o.cam_mount.x_m);
	cJSON_AddNumberToObject(cam, "mount_y", o.cam_mount.y_m);
	cJSON_AddNumberToObject(cam, "mount_z", o.cam_mount.z_m);
	cJSON_AddNumberToObject(cam, "hfov", o.cam_mount.hfov_deg);
	cJSON *calc = cJSON_AddObjectToObject(r, "calculate");
	const double ident[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
	const double zero3[3] = {0, 0, 0};
	cJSON_AddItemToObject(calc, "b2w_rot", numbers(ident, 9));
	cJSON_AddItemToObject(calc, "b2w_offset", numbers(zero3, 3));
	// The simulated station keeps its scans with the rest of its run.
	cJSON *store = cJSON_AddObjectToObject(r, "store");
	cJSON_AddStringToObject(store, "path", (o.dir + "/scans").c_str());
	// cJSON_Print returns null when it fails; the result is then just the line end.
	char *text = cJSON_Print(r);
	std::string s = text ? text : "";
	cJSON_free(text);
	return s + "\n";
}

static std::string quoted(const std::string &v)
{
	// Each single quote closes the quoting, adds an escaped quote and reopens it, so it's becomes
	// 'it'\''s'.
	std::string q = "'";
	for (char ch : v)
		q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
	return q + "'";
}

std::string rundir_env_sh(const std::vector<std::pair<std::string, std::string>> &vars)
{
	std::string s;
	for (const auto &[k, v] : vars)
		s += "export " + k + "=" + quoted(v) + "\n";
	return s;
}

int rundir_write_file(const std::string &path, const std::string &text, std::string *err)
{
	// The temporary file sits next to the target, so the rename stays within one filesystem.
	std::string tmp = path + ".tmp";
	int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		*err = "cannot write " + tmp + ": " + std::strerror(errno);
		return -1;
	}
	size_t off = 0;
	while (off < text.size()) {
		// The loop covers short writes and retries EINTR.
		ssize_t w = ::write(fd, text.data() + off, text.size() - off);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0) {
			*err = "cannot write " + tmp + ": " + std::strerror(errno);
			(void)::close(fd);
			(void)::unlink(tmp.c_str());
			return -1;
		}
		off += static_cast<size_t>(w);
	}
	// fsync runs before the rename so that the data is on disk before the new name points to it. A
	// failing close also counts as an error.
	int rc = ::fsync(fd);
	if (::close(fd) < 0)
		rc = -1;
	// On any failure the temporary file is removed and the target keeps its old content.
	if (rc < 0 || ::rename(tmp.c_str(), path.c_str()) < 0) {
		*err = "cannot write " + path + ": " + std::strerror(errno);
		(void)::unlink(tmp.c_str());
		return -1;
	}
	return 0;
}

std::string rundir_default_devsim_lib(void)
{
	char exe[PATH_MAX];
	// readlink does not write a terminating NUL, so one byte is kept free and the terminator is
	// set below.
	ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (n <= 0)
		return "libdevsim.so";
	exe[n] = 0;
	std::string p(exe);
	// This strips the file name, so /opt/x/bin/stationsim becomes /opt/x/bin; the parent /opt/x
	// then gets /lib/libdevsim.so. With no slash the string is emptied and the bare name is
	// returned.
	p.erase(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/'));
	size_t up = p.find_last_of('/');
	if (up == std::string::npos)
		return "libdevsim.so";
	return p.substr(0, up) + "/lib/libdevsim.so";
}
