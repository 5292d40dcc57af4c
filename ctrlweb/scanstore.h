// The scan store on disk: one directory per finished scan, named by its id,
// beside at most the temporary directories of scans being recorded.
//
// A scan is written into a temporary directory (TMP_PREFIX + id) and becomes
// visible only by the rename in scanstore_commit, after every file and the
// directories have been synced; a crash or power cut leaves the earlier scans
// intact and at most a temporary directory, which scanstore_prepare removes at
// the next start. Deleting renames the scan into a temporary name first, so a
// scan is either listed whole or gone.
//
// The functions return 0 (or a count) or a negative errno, with a text for
// the log in *err where they take one; they never print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Temporary directories begin with this; no id does.
constexpr const char *SCANSTORE_TMP_PREFIX = ".tmp-";
// Longest id; ids are made of [0-9A-Za-z_-] and begin with a digit or letter.
constexpr size_t SCANSTORE_ID_MAX = 48;

struct scanstore_limits {
	uint64_t size_bytes;   // the scans together stay at or below this
	uint64_t margin_bytes; // free space left on the file system
};

struct scanstore_entry {
	std::string id;
	uint64_t bytes; // the files of the scan
};

// Whether `id` could name a scan: never a path, a temporary name or a text
// that needs escaping anywhere.
bool scanstore_valid_id(const char *id);

// The id of a scan that starts at `utc_s` (Unix seconds): "YYYYMMDD-HHMMSS";
// ids sort like their start times.
std::string scanstore_make_id(int64_t utc_s);

// Creates the store directory (and its parents) when missing and removes the
// temporary directories left by an earlier run. Returns how many it removed.
int scanstore_prepare(const std::string &root, std::string *err);

// The finished scans, newest first (ids sort by time). Unreadable entries
// are skipped.
int scanstore_list(const std::string &root, std::vector<scanstore_entry> *out, std::string *err);

// How many of the oldest scans must go so that a scan of `need` bytes, of
// which `on_disk` are written already, fits under the limits, given the
// finished scans' sizes newest first and the file system's free space
// (deleting a scan frees its bytes there too). -1 when even an empty store
// cannot take it.
int scanstore_plan_room(const std::vector<uint64_t> &newest_first, uint64_t free_bytes, uint64_t need,
			uint64_t on_disk, const scanstore_limits &lim);

// Makes room for such a scan by deleting the oldest scans as the plan says;
// their ids go to *deleted. Returns 0, or -ENOSPC (with the reason in *err,
// and nothing deleted) when even an empty store cannot take it.
int scanstore_make_room(const std::string &root, uint64_t need, uint64_t on_disk, const scanstore_limits &lim,
			std::vector<std::string> *deleted, std::string *err);

// Bytes of the regular files under `dir` (recursively).
uint64_t scanstore_dir_bytes(const std::string &dir);

// Free bytes for an unprivileged writer on the file system of `path`; 0 when unknown.
uint64_t scanstore_free_bytes(const std::string &path);

// Makes root/TMP_PREFIX<id> with its frames/ subdirectory; *dir gets its path.
int scanstore_begin(const std::string &root, const std::string &id, std::string *dir, std::string *err);

// Syncs every file and directory of the temporary directory `dir`, renames it
// to root/<id> (or root/<id>-2, -3... when taken) and syncs the store
// directory. *final_id gets the id it got.
int scanstore_commit(const std::string &root, const std::string &dir, const std::string &id,
		     std::string *final_id, std::string *err);

// Removes a scan (or a temporary directory given by its full path with
// scanstore_remove_dir). -ENOENT for an id that is not in the store.
int scanstore_delete(const std::string &root, const std::string &id, std::string *err);
int scanstore_remove_dir(const std::string &dir);
