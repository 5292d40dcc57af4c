// Loader, saver and dumps of config.json, all driven by one table of keys.
#include "config/qor_config.h"

#include "base/unique_fd.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

enum class kind { text, path, integer, real, reals };

// Index 0 is the unnamed top level; the order is that of the file.
const char *const k_sections[] = {"", "control", "lidar", "camera", "calculate", "store"};
// Sections added after the first files were written: a file without them
// keeps loading, with the defaults.
constexpr int FIRST_OPTIONAL_SECTION = 5;

struct field {
	int section; // index into k_sections
	const char *key;
	kind type;
	bool required;
	size_t offset; // into qor_config
	int count;     // exact length of a `reals` array; buffer size of a text or path
	const char *comment;
	const char *def_text;
	double def_num;
	const double *def_reals; // nullptr: zeros
	// Keys added after files were in use: checked against [lo, hi], and
	// dumped only when they differ from the default (see left_out), so that
	// the dumps and replies of a file without them stay as they were.
	bool newer;
	double lo, hi;
};

constexpr field text(int sec, const char *key, bool req, size_t off, const char *def, const char *comment)
{
	return {sec, key, kind::text, req, off, int(QOR_CONFIG_STR_SIZE), comment, def, 0.0, nullptr, false, 0.0, 0.0};
}

// A path added later (longer than a text, never cut).
constexpr field path(int sec, const char *key, size_t off, const char *def, const char *comment)
{
	return {sec, key, kind::path, false, off, int(QOR_CONFIG_PATH_SIZE), comment, def, 0.0, nullptr, true, 0.0, 0.0};
}

constexpr field integer(int sec, const char *key, size_t off, int32_t def, const char *comment)
{
	return {sec, key, kind::integer, false, off, 1, comment, nullptr, double(def), nullptr, false, 0.0, 0.0};
}

constexpr field real(int sec, const char *key, bool req, size_t off, double def, const char *comment)
{
	return {sec, key, kind::real, req, off, 1, comment, nullptr, def, nullptr, false, 0.0, 0.0};
}

// An optional whole number added later: a value outside [lo, hi] is refused.
constexpr field ranged_int(int sec, const char *key, size_t off, int32_t def, double lo, double hi,
			   const char *comment)
{
	return {sec, key, kind::integer, false, off, 1, comment, nullptr, double(def), nullptr, true, lo, hi};
}

// An optional number added later: a value outside [lo, hi] is refused.
constexpr field ranged(int sec, const char *key, size_t off, double def, double lo, double hi, const char *comment)
{
	return {sec, key, kind::real, false, off, 1, comment, nullptr, def, nullptr, true, lo, hi};
}

constexpr field reals(int sec, const char *key, bool req, size_t off, int n, const double *def,
		      const char *comment)
{
	return {sec, key, kind::reals, req, off, n, comment, nullptr, 0.0, def, false, 0.0, 0.0};
}

constexpr bool REQ = true;
constexpr bool OPT = false;
const double k_identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

#define OFF(member) offsetof(qor_config, member)

// The order here is the order of loading (so of the first error reported),
// of the saved JSON and of the printed listing.
const field k_fields[] = {
	integer(0, "debug_coll_ctl", OFF(debug_coll_ctl), 0, "default value of coll_ctl for debug"),

	text(1, "type", REQ, OFF(control.type), nullptr, "Qor type"),
	text(1, "sn", REQ, OFF(control.sn), nullptr, "sn number"),
	text(1, "serial", REQ, OFF(control.serial), nullptr, "control serial device"),
	integer(1, "baudrate", OFF(control.baudrate), 460800, "control serial baudrate"),
	real(1, "scan_speed", OPT, OFF(control.scan_speed), 5.0, "scan speed deg/s"),
	real(1, "zero_speed", OPT, OFF(control.zero_speed), 20.0, "move speed deg/s"),
	real(1, "scan_start_angle", OPT, OFF(control.scan_start_angle), -180.0, "abs scan start angle"),
	real(1, "scan_stop_angle", OPT, OFF(control.scan_stop_angle), 180.0, "abs scan stop angle"),
	real(1, "watching_angle", OPT, OFF(control.watching_angle), 0.0, "angle pos in wathcing mode"),

	text(2, "type", REQ, OFF(lidar.type), nullptr, "lidar type"),
	text(2, "ip", OPT, OFF(lidar.ip), "192.168.0.240", "lidar ip addr"),
	integer(2, "port", OFF(lidar.port), 2111, "lidar port"),
	real(2, "p_offset_hori", REQ, OFF(lidar.p_offset_hori), 0.0, "offset of hori from center"),
	real(2, "p_offset_vert", REQ, OFF(lidar.p_offset_vert), 0.0, "offset of vert from center"),
	reals(2, "p_rot", REQ, OFF(lidar.p_rot), 9, nullptr, "rot matrix"),
	reals(2, "valid_zone", OPT, OFF(lidar.valid_zone), 2, nullptr, "valid vertical angle zone"),

	text(3, "type", OPT, OFF(camera.type), "IMX415", "camera type"),
	text(3, "device", OPT, OFF(camera.device), "/dev/video0", "camera device"),
	integer(3, "width", OFF(camera.width), 1920, "camera frame width"),
	integer(3, "height", OFF(camera.height), 1080, "camera frame height"),
	real(3, "fps", OPT, OFF(camera.fps), 1.0, "camera capture fps control"),
	// The defaults are the simulator's camera: on the axis, looking along +x.
	ranged(3, "mount_yaw", OFF(camera.mount_yaw), 0.0, -360.0, 360.0, "camera axis yaw from head +x, deg"),
	ranged(3, "mount_pitch", OFF(camera.mount_pitch), 0.0, -90.0, 90.0, "camera axis pitch, deg up"),
	ranged(3, "mount_x", OFF(camera.mount_x), 0.0, -2.0, 2.0, "camera offset forward, m"),
	ranged(3, "mount_y", OFF(camera.mount_y), 0.0, -2.0, 2.0, "camera offset left, m"),
	ranged(3, "mount_z", OFF(camera.mount_z), 0.0, -2.0, 2.0, "camera offset up, m"),
	ranged(3, "hfov", OFF(camera.hfov), 70.0, 1.0, 179.0, "camera horizontal field of view, deg"),

	reals(4, "b2w_rot", OPT, OFF(calculate.b2w_rot), 9, k_identity, "body to world rotation matrix"),
	reals(4, "b2w_offset", OPT, OFF(calculate.b2w_offset), 3, nullptr, "body to world offsets matrix"),

	path(5, "path", OFF(store.path), "/var/lib/qor-station/scans", "directory of the recorded scans"),
	// A store of no size would refuse every scan, a negative margin would let
	// the scans fill the file system the daemons need.
	ranged_int(5, "size_mb", OFF(store.size_mb), 2048, 1, 999999, "MiB the scans may take together"),
	ranged_int(5, "margin_mb", OFF(store.margin_mb), 256, 0, 999999, "MiB of free space the scans leave"),
};

#undef OFF

// Field access by offset; memcpy keeps it free of aliasing assumptions.
int32_t get_i32(const qor_config *c, const field &f)
{
	int32_t v;
	std::memcpy(&v, reinterpret_cast<const char *>(c) + f.offset, sizeof v);
	return v;
}

void put_i32(qor_config *c, const field &f, int32_t v)
{
	std::memcpy(reinterpret_cast<char *>(c) + f.offset, &v, sizeof v);
}

double get_f64(const qor_config *c, const field &f, int i = 0)
{
	double v;
	std::memcpy(&v, reinterpret_cast<const char *>(c) + f.offset + i * sizeof v, sizeof v);
	return v;
}

void put_f64(qor_config *c, const field &f, double v, int i = 0)
{
	std::memcpy(reinterpret_cast<char *>(c) + f.offset + i * sizeof v, &v, sizeof v);
}

// A text field as a C string even if a caller left it without its NUL.
struct field_text {
	char s[QOR_CONFIG_PATH_SIZE];
};

field_text get_text(const qor_config *c, const field &f)
{
	const char *p = reinterpret_cast<const char *>(c) + f.offset;
	field_text t = {};
	std::memcpy(t.s, p, strnlen(p, static_cast<size_t>(f.count) - 1));
	return t;
}

// A newer key is left out of the dumps at its default, and also when the
// record holds a value the loader would refuse (a record filled by code
// rather than loaded, such as a zeroed one): the saved file must load again,
// and then gives the default.
bool left_out(const qor_config *c, const field &f)
{
	if (!f.newer)
		return false;
	double v = 0.0;
	switch (f.type) {
	case kind::text:
	case kind::path:
		return strcmp(get_text(c, f).s, f.def_text) == 0 || get_text(c, f).s[0] == '\0';
	case kind::integer:
		v = get_i32(c, f);
		break;
	default:
		v = get_f64(c, f);
		break;
	}
	return v == f.def_num || !(v >= f.lo && v <= f.hi);
}

void put_text(qor_config *c, const field &f, const char *s)
{
	char *p = reinterpret_cast<char *>(c) + f.offset;
	size_t n = strnlen(s, static_cast<size_t>(f.count) - 1);
	std::memcpy(p, s, n);
	p[n] = '\0';
}

// Only finite numbers count: the file may say 1e999, which would be saved
// as null and make the next start fail.
bool is_number(const cJSON *item)
{
	return cJSON_IsNumber(item) && std::isfinite(item->valuedouble);
}

int32_t to_i32(double v)
{
	if (v >= 2147483647.0)
		return INT32_MAX;
	if (v <= -2147483648.0)
		return INT32_MIN;
	return static_cast<int32_t>(v);
}

struct json_free {
	void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_free>;

std::string config_path(void)
{
	const char *p = getenv("QOR_CONFIG_FILE");
	return p ? p : "config.json";
}

// Reads a whole file of at most QOR_CONFIG_MAX_FILE bytes. Returns 0 or an errno.
int read_file(const char *path, std::string *out)
{
	unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
	if (!fd.valid())
		return errno;
	struct stat st;
	if (fstat(fd.get(), &st) != 0)
		return errno;
	if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > QOR_CONFIG_MAX_FILE)
		return EFBIG;
	out->clear();
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd.get(), buf, sizeof buf);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		if (n == 0)
			return 0;
		// The size seen by fstat may grow while we read; the limit holds anyway.
		if (static_cast<size_t>(n) > QOR_CONFIG_MAX_FILE - out->size())
			return EFBIG;
		out->append(buf, static_cast<size_t>(n));
	}
}

// Parses the first JSON value of the text. The document ends where the parser
// stops: bytes after it, and a NUL that ends the text, are ignored, since
// files that stations already carry (an editor's stray byte, a padded flash
// copy) loaded that way and must keep loading after an upgrade.
json_ptr parse_json(const std::string &text)
{
	return json_ptr(cJSON_ParseWithOpts(text.c_str(), nullptr, 0));
}

int fail(char *err, size_t err_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

int fail(char *err, size_t err_size, const char *fmt, ...)
{
	if (err && err_size) {
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(err, err_size, fmt, ap);
		va_end(ap);
	}
	return -1;
}

int load_field(qor_config *c, const field &f, const cJSON *item, char *err, size_t err_size)
{
	switch (f.type) {
	case kind::text:
		if (cJSON_IsString(item) && item->valuestring)
			put_text(c, f, item->valuestring);
		else if (f.required)
			return fail(err, err_size, "Error: Required field '%s' not found", f.key);
		else
			put_text(c, f, f.def_text);
		return 0;
	case kind::path:
		if (!cJSON_IsString(item) || !item->valuestring) {
			put_text(c, f, f.def_text);
		} else if (strlen(item->valuestring) >= static_cast<size_t>(f.count)) {
			return fail(err, err_size, "Error: Field '%s' longer than %d bytes", f.key, f.count - 1);
		} else {
			put_text(c, f, item->valuestring);
		}
		return 0;
	case kind::integer:
		if (is_number(item) && f.newer && !(item->valuedouble >= f.lo && item->valuedouble <= f.hi))
			return fail(err, err_size, "Error: Field '%s' out of range [%g, %g]", f.key, f.lo, f.hi);
		put_i32(c, f, is_number(item) ? to_i32(item->valuedouble) : static_cast<int32_t>(f.def_num));
		return 0;
	case kind::real:
		if (is_number(item) && f.newer && !(item->valuedouble >= f.lo && item->valuedouble <= f.hi))
			return fail(err, err_size, "Error: Field '%s' out of range [%g, %g]", f.key, f.lo, f.hi);
		if (is_number(item))
			put_f64(c, f, item->valuedouble);
		else if (f.required)
			return fail(err, err_size, "Error: Required field '%s' not found", f.key);
		else
			put_f64(c, f, f.def_num);
		return 0;
	case kind::reals:
		break;
	}
	if (!cJSON_IsArray(item)) {
		if (f.required)
			return fail(err, err_size, "Error: Required array field '%s' not found or is not an array",
				    f.key);
		for (int i = 0; i < f.count; i++)
			put_f64(c, f, f.def_reals ? f.def_reals[i] : 0.0, i);
		return 0;
	}
	int n = cJSON_GetArraySize(item);
	if (n != f.count)
		return fail(err, err_size, "Error: Array '%s' size mismatch. Expected %d, got %d", f.key, f.count, n);
	// A slot whose element is not a number stays 0.0, also in b2w_rot.
	int i = 0;
	for (const cJSON *el = item->child; el && i < f.count; el = el->next, i++)
		put_f64(c, f, is_number(el) ? el->valuedouble : 0.0, i);
	for (; i < f.count; i++)
		put_f64(c, f, 0.0, i);
	return 0;
}

cJSON *field_to_json(const qor_config *c, const field &f)
{
	switch (f.type) {
	case kind::text:
	case kind::path:
		return cJSON_CreateString(get_text(c, f).s);
	case kind::integer:
		return cJSON_CreateNumber(get_i32(c, f));
	case kind::real:
		return cJSON_CreateNumber(get_f64(c, f));
	case kind::reals:
		break;
	}
	double v[9];
	for (int i = 0; i < f.count; i++)
		v[i] = get_f64(c, f, i);
	return cJSON_CreateDoubleArray(v, f.count);
}

void appendf(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void appendf(std::string *out, const char *fmt, ...)
{
	va_list ap, ap2;
	va_start(ap, fmt);
	va_copy(ap2, ap);
	int n = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	if (n > 0) {
		size_t at = out->size();
		out->resize(at + static_cast<size_t>(n) + 1);
		vsnprintf(out->data() + at, static_cast<size_t>(n) + 1, fmt, ap2);
		out->resize(at + static_cast<size_t>(n));
	}
	va_end(ap2);
}

int write_all(int fd, const char *data, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, data, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		if (n == 0)
			return EIO;
		data += n;
		len -= static_cast<size_t>(n);
	}
	return 0;
}

// Devices and pipes cannot be renamed over; they are written as they are.
int write_in_place(const char *path, const char *data, size_t len)
{
	unique_fd fd(open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
	if (!fd.valid())
		return errno;
	int e = write_all(fd.get(), data, len);
	if (e)
		return e;
	return close(fd.release()) == 0 ? 0 : errno;
}

// Makes the rename itself durable. Some file systems refuse fsync on a
// directory; the file is then as safe as they allow, so errors are ignored.
void sync_dir_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (fd.valid())
		(void)fsync(fd.get());
}

int replace_file(const char *path, const char *data, size_t len)
{
	// Through a symbolic link the target is replaced and the link stays.
	std::string target = path;
	if (char *real = realpath(path, nullptr)) {
		target = real;
		free(real);
	}
	struct stat old;
	bool had_old = stat(target.c_str(), &old) == 0;
	if (had_old && !S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode))
		return write_in_place(target.c_str(), data, len);

	std::string tmp = target + ".XXXXXX";
	unique_fd fd(mkostemp(tmp.data(), O_CLOEXEC));
	if (!fd.valid())
		return errno;
	int e = 0;
	if (fchmod(fd.get(), had_old ? (old.st_mode & 07777) : 0644) != 0)
		e = errno;
	// Keeps a file that belongs to the operator theirs when a daemon running
	// as root rewrites it; other users cannot give files away, which is fine.
	if (!e && had_old && (old.st_uid != geteuid() || old.st_gid != getegid()))
		e = fchown(fd.get(), old.st_uid, old.st_gid) == 0 || errno == EPERM ? 0 : errno;
	if (!e)
		e = write_all(fd.get(), data, len);
	if (!e && fsync(fd.get()) != 0)
		e = errno;
	if (!e && close(fd.release()) != 0)
		e = errno;
	if (!e && rename(tmp.c_str(), target.c_str()) != 0)
		e = errno;
	if (e) {
		(void)unlink(tmp.c_str());
		return e;
	}
	sync_dir_of(target);
	return 0;
}

} // namespace

int qor_config_load(qor_config *cfg, char *err, size_t err_size)
{
	std::string path = config_path();
	std::string content;
	int e = read_file(path.c_str(), &content);
	if (e)
		return fail(err, err_size, "open/load config '%s' error, %s", path.c_str(), strerror(e));
	json_ptr root = parse_json(content);
	if (!root)
		return fail(err, err_size, "Invalid json content");

	qor_config c = {};
	const cJSON *sec = root.get();
	int cur = 0;
	for (const field &f : k_fields) {
		if (f.section != cur) {
			cur = f.section;
			sec = cJSON_GetObjectItem(root.get(), k_sections[cur]);
			// A missing optional section leaves sec null: its keys take their defaults.
			bool absent_optional = !sec && cur >= FIRST_OPTIONAL_SECTION;
			if (!cJSON_IsObject(sec) && !absent_optional)
				return fail(err, err_size, "ERROR: Section '%s' not found or is not an object",
					    k_sections[cur]);
		}
		// cJSON looks keys up without regard to case and returns the first occurrence.
		if (load_field(&c, f, cJSON_GetObjectItem(sec, f.key), err, err_size) != 0)
			return -1;
	}
	*cfg = c;
	return 0;
}

char *qor_config_dump_to_json(const qor_config *cfg)
{
	json_ptr root(cJSON_CreateObject());
	if (!root)
		return nullptr;
	cJSON *sec = root.get();
	int cur = 0;
	for (const field &f : k_fields) {
		if (left_out(cfg, f))
			continue;
		// A section is opened by its first key shown: one whose keys all
		// stay at their defaults (a later section) is left out.
		if (f.section != cur) {
			cur = f.section;
			sec = cJSON_AddObjectToObject(root.get(), k_sections[cur]);
			if (!sec)
				return nullptr;
		}
		cJSON *item = field_to_json(cfg, f);
		if (!item)
			return nullptr;
		if (!cJSON_AddItemToObject(sec, f.key, item)) {
			cJSON_Delete(item);
			return nullptr;
		}
	}
	// Copied so that the caller frees with free() whatever allocator cJSON uses.
	char *printed = cJSON_Print(root.get());
	if (!printed)
		return nullptr;
	char *text = strdup(printed);
	cJSON_free(printed);
	return text;
}

int qor_config_save(const qor_config *cfg, char *msg, size_t msg_size)
{
	std::string path = config_path();
	int e = ENOMEM;
	if (char *text = qor_config_dump_to_json(cfg)) {
		if (dump_str_to_file(path.c_str(), text, &e) >= 0)
			e = 0;
		free(text);
	}
	if (e) {
		fail(msg, msg_size, "save config '%s' error, %s", path.c_str(), strerror(e));
		return 0;
	}
	return 1;
}

std::string qor_config_dump_text(const qor_config *cfg)
{
	std::string out = "[]\n";
	int cur = 0;
	for (const field &f : k_fields) {
		if (left_out(cfg, f))
			continue;
		if (f.section != cur) {
			cur = f.section;
			appendf(&out, "[%s]\n", k_sections[cur]);
		}
		switch (f.type) {
		case kind::text:
		case kind::path:
			appendf(&out, "  %-10s = \"%s\"  # %s\n", f.key, get_text(cfg, f).s, f.comment);
			break;
		case kind::integer:
			appendf(&out, "  %-10s = %d  # %s\n", f.key, get_i32(cfg, f), f.comment);
			break;
		case kind::real:
			appendf(&out, "  %-10s = %f  # %s\n", f.key, get_f64(cfg, f), f.comment);
			break;
		case kind::reals:
			appendf(&out, "  %-10s = [", f.key);
			for (int i = 0; i < f.count; i++)
				appendf(&out, "%s%f", i ? ", " : "", get_f64(cfg, f, i));
			appendf(&out, "]  # %s\n", f.comment);
			break;
		}
	}
	if (char *json = qor_config_dump_to_json(cfg)) {
		appendf(&out, "config dump to json len=%zu:\n%s\n", strlen(json), json);
		free(json);
	}
	return out;
}

ssize_t dump_str_to_file(const char *path, const char *text, int *err)
{
	size_t len = strlen(text);
	int e = replace_file(path, text, len);
	if (e) {
		if (err)
			*err = e;
		return -1;
	}
	return static_cast<ssize_t>(len);
}
