// The station's configuration: the config.json record, its loader, saver and dumps.
//
// sensorhub, ctrlweb and sercon load the same file with the same rules into the
// same record; ctrlweb alone rewrites it. The file is the one named by the
// environment variable QOR_CONFIG_FILE, else "config.json" in the working
// directory, resolved again on every load and save.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// Text fields hold at most 32 bytes and a NUL; longer JSON strings are cut.
constexpr size_t QOR_CONFIG_STR_SIZE = 33;
// A path field (the scan store) holds at most 255 bytes; a longer one is
// refused, since a cut path would name another directory.
constexpr size_t QOR_CONFIG_PATH_SIZE = 256;
// Buffer sizes for the texts of qor_config_load and qor_config_save.
constexpr size_t QOR_CONFIG_ERR_SIZE = 512;
constexpr size_t QOR_CONFIG_SAVE_MSG_SIZE = 64;
// A configuration file is about a kilobyte; anything far larger is refused
// rather than read into memory.
constexpr size_t QOR_CONFIG_MAX_FILE = 1024 * 1024;

struct qor_config {
	int32_t debug_coll_ctl; // initial collection switch of sensorhub
	struct {
		char type[QOR_CONFIG_STR_SIZE];
		char sn[QOR_CONFIG_STR_SIZE];
		char serial[QOR_CONFIG_STR_SIZE]; // a path if it begins with '/', else a name under /dev/
		int32_t baudrate;
		double scan_speed;	 // deg/s while scanning
		double zero_speed;	 // deg/s for positioning moves
		double scan_start_angle; // absolute degrees
		double scan_stop_angle;
		double watching_angle;
	} control;
	struct {
		char type[QOR_CONFIG_STR_SIZE];
		char ip[QOR_CONFIG_STR_SIZE];
		int32_t port;
		double p_offset_hori; // metres from the rotation centre
		double p_offset_vert;
		double p_rot[9]; // mounting rotation, row by row
		double valid_zone[2];
	} lidar;
	struct {
		char type[QOR_CONFIG_STR_SIZE];
		char device[QOR_CONFIG_STR_SIZE];
		int32_t width;
		int32_t height;
		double fps;
		// Mounting on the head, at head angle 0 (the colouring of scans):
		// optical axis yawed (degrees, the head angle's sense) and pitched
		// (degrees, up) from the head's +x, the lens's offset from the head
		// centre in metres (x forward, y left, z up), horizontal field of view.
		double mount_yaw;
		double mount_pitch;
		double mount_x;
		double mount_y;
		double mount_z;
		double hfov;
	} camera;
	struct {
		double b2w_rot[9]; // body to world, row by row
		double b2w_offset[3];
	} calculate;
	// The scan store of ctrlweb; the whole section is optional.
	struct {
		char path[QOR_CONFIG_PATH_SIZE]; // directory of the recorded scans
		int32_t size_mb;		 // at least 1: the scans together stay below it
		int32_t margin_mb;		 // at least 0: free space the file system keeps
	} store;
};
static_assert(std::is_standard_layout_v<qor_config> && std::is_trivially_copyable_v<qor_config>,
	      "qor_config is a plain record, copied by value");

// Loads the configuration file into *cfg. Returns 0, or -1 with one
// NUL-terminated error text in err (err_size bytes, QOR_CONFIG_ERR_SIZE is
// enough for every text). On failure *cfg is left as it was.
int qor_config_load(qor_config *cfg, char *err, size_t err_size);

// Builds the formatted JSON document of the record, every key present.
// Returns text allocated with malloc (the caller frees it), or nullptr when
// memory runs out.
char *qor_config_dump_to_json(const qor_config *cfg);

// Replaces the configuration file with the JSON document of the record.
// Returns 1, or 0 with "save config '<path>' error, <reason>" in msg
// (msg_size bytes, normally QOR_CONFIG_SAVE_MSG_SIZE). A failed save leaves
// the previous file intact.
int qor_config_save(const qor_config *cfg, char *msg, size_t msg_size);

// The commented listing of the record that sercon prints at start, followed
// by the JSON document ("config dump to json len=...").
std::string qor_config_dump_text(const qor_config *cfg);

// Replaces the file at path with text. The new content goes to a temporary
// file beside it that is synced and renamed over the old one, so readers and
// a power cut see either the old or the new file, never a part of it; a
// symbolic link is followed and the old file's mode is kept. Returns the
// number of bytes written (the whole text), or -1 with the system error
// number in *err.
ssize_t dump_str_to_file(const char *path, const char *text, int *err);
