// The scan store on disk: ids, listing, bounds, crash-safe commit and delete.
#include "scanstore.h"

#include "base/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

std::string errtext(const char *what, const std::string &path, int e)
{
	return std::string(what) + " '" + path + "' failed, " + strerror(e);
}

// fsync of a file or a directory by its path.
int sync_path(const std::string &path, bool dir)
{
	// A directory is opened read-only with O_DIRECTORY so that fsync flushes its entries.
	unique_fd fd(::open(path.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
	if (!fd.valid())
		return -errno;
	if (::fsync(fd.get()) != 0)
		return -errno;
	return 0;
}

// Syncs the regular files of `dir` and below, then the directories, deepest
// first, so that every name points at data already on disk.
int sync_tree(const std::string &dir, std::string *err)
{
	DIR *d = opendir(dir.c_str());
	if (!d) {
		*err = errtext("opendir", dir, errno);
		return -errno;
	}
	int rc = 0;
	while (struct dirent *e = readdir(d)) {
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
			continue;
		std::string p = dir + "/" + e->d_name;
		struct stat st;
		// lstat does not follow links, so a symlink is neither synced nor descended into. An entry
		// that vanished during the walk is skipped.
		if (lstat(p.c_str(), &st) != 0)
			continue;
		if (S_ISDIR(st.st_mode))
			rc = sync_tree(p, err);
		else if (S_ISREG(st.st_mode) && (rc = sync_path(p, false)) != 0)
			*err = errtext("fsync", p, -rc);
		// The first failure stops the walk. The directory itself is then not synced, and *err
		// keeps the text of the path that failed.
		if (rc != 0)
			break;
	}
	closedir(d);
	if (rc == 0 && (rc = sync_path(dir, true)) != 0)
		*err = errtext("fsync", dir, -rc);
	return rc;
}

bool is_dir(const std::string &p)
{
	struct stat st;
	return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool scanstore_valid_id(const char *id)
{
	// strnlen stops one past the maximum, so an over-long id is rejected without scanning its
	// whole length.
	size_t n = strnlen(id, SCANSTORE_ID_MAX + 1);
	if (n == 0 || n > SCANSTORE_ID_MAX)
		return false;
	for (size_t i = 0; i < n; i++) {
		char c = id[i];
		bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
		// The first character must be a letter or digit, and later ones may also be '-' or '_'.
		// "a-b_1" passes while "-a" and "a.b" fail, so an accepted id is always a single path
		// component other than "." or "..".
		if (!alnum && (i == 0 || (c != '-' && c != '_')))
			return false;
	}
	return true;
}

std::string scanstore_make_id(int64_t utc_s)
{
	time_t t = static_cast<time_t>(utc_s);
	struct tm tm;
	gmtime_r(&t, &tm);
	char buf[32];
	// The fields are fixed-width UTC, 15 characters in the form YYYYmmdd-HHMMSS. String order of
	// ids therefore follows time order, and the descending sort in scanstore_list yields newest
	// first.
	strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &tm);
	return buf;
}

int scanstore_prepare(const std::string &root, std::string *err)
{
	std::error_code ec;
	fs::create_directories(root, ec);
	if (ec || !is_dir(root)) {
		*err = "scan store '" + root + "' cannot be created, " + (ec ? ec.message() : "not a directory");
		return ec ? -ec.value() : -ENOTDIR;
	}
	DIR *d = opendir(root.c_str());
	if (!d) {
		*err = errtext("opendir", root, errno);
		return -errno;
	}
	std::vector<std::string> leftovers;
	// Only names starting with SCANSTORE_TMP_PREFIX are removed. These are the scans left by
	// scanstore_begin and the half-deleted ones from scanstore_delete.
	while (struct dirent *e = readdir(d))
		if (strncmp(e->d_name, SCANSTORE_TMP_PREFIX, strlen(SCANSTORE_TMP_PREFIX)) == 0)
			leftovers.push_back(root + "/" + e->d_name);
	closedir(d);
	int removed = 0;
	for (const auto &p : leftovers) {
		if (scanstore_remove_dir(p) != 0) {
			*err = "leftover '" + p + "' cannot be removed";
			return -EIO;
		}
		removed++;
	}
	// On success the count of removed leftovers is returned, which is not necessarily zero.
	return removed;
}

uint64_t scanstore_dir_bytes(const std::string &dir)
{
	uint64_t sum = 0;
	std::error_code ec;
	// An iteration error ends the walk silently, and the sum gathered so far is returned.
	for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
		std::error_code fec;
		if (it->is_regular_file(fec))
			sum += it->file_size(fec);
	}
	return sum;
}

uint64_t scanstore_free_bytes(const std::string &path)
{
	struct statvfs sv;
	if (statvfs(path.c_str(), &sv) != 0)
		return 0;
	// This is the blocks available to unprivileged users times the fragment size. When statvfs
	// fails it returns 0, which leaves no margin met.
	return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

int scanstore_list(const std::string &root, std::vector<scanstore_entry> *out, std::string *err)
{
	out->clear();
	DIR *d = opendir(root.c_str());
	if (!d) {
		*err = errtext("opendir", root, errno);
		return -errno;
	}
	while (struct dirent *e = readdir(d)) {
		if (!scanstore_valid_id(e->d_name))
			continue;
		std::string p = root + "/" + e->d_name;
		if (is_dir(p))
			out->push_back({e->d_name, scanstore_dir_bytes(p)});
	}
	closedir(d);
	std::sort(out->begin(), out->end(),
		  [](const scanstore_entry &a, const scanstore_entry &b) { return a.id > b.id; });
	return 0;
}

int scanstore_plan_room(const std::vector<uint64_t> &newest_first, uint64_t free_bytes, uint64_t need,
			uint64_t on_disk, const scanstore_limits &lim)
{
	// need is the scan's full size and on_disk the part already written, so only more must still
	// come from free space.
	const uint64_t more = need > on_disk ? need - on_disk : 0;
	uint64_t used = 0;
	for (uint64_t b : newest_first)
		used += b;
	// Written as subtractions from the limits so that no sum can wrap.
	auto fits = [&](uint64_t u, uint64_t fr) {
		return need <= lim.size_bytes && u <= lim.size_bytes - need && fr >= lim.margin_bytes &&
		       fr - lim.margin_bytes >= more;
	};
	int n = static_cast<int>(newest_first.size());
	// Example: size limit 1000, margin 50, need 300 with 100 on disk (more = 200), sizes newest
	// first 400, 300, 200, free 220. With nothing removed, used 900 exceeds 1000 - 300. Dropping
	// the oldest (200) gives used 700 and free 420, which fits, so 1 is returned.
	for (int gone = 0; gone <= n; gone++) {
		if (fits(used, free_bytes))
			return gone;
		if (gone < n) {
			uint64_t b = newest_first[static_cast<size_t>(n - 1 - gone)];
			used -= b;
			// The freed space saturates at UINT64_MAX rather than wrapping.
			free_bytes = UINT64_MAX - free_bytes < b ? UINT64_MAX : free_bytes + b;
		}
	}
	// Returns -1 when even removing every scan is not enough, for example when need is above
	// lim.size_bytes.
	return -1;
}

int scanstore_make_room(const std::string &root, uint64_t need, uint64_t on_disk, const scanstore_limits &lim,
			std::vector<std::string> *deleted, std::string *err)
{
	std::vector<scanstore_entry> scans;
	int rc = scanstore_list(root, &scans, err);
	if (rc != 0)
		return rc;
	std::vector<uint64_t> sizes;
	for (const auto &s : scans)
		sizes.push_back(s.bytes);
	uint64_t free_bytes = scanstore_free_bytes(root);
	int gone = scanstore_plan_room(sizes, free_bytes, need, on_disk, lim);
	if (gone < 0) {
		char buf[200];
		snprintf(buf, sizeof(buf),
			 "store full: the scan needs %" PRIu64 " MiB, the store allows %" PRIu64
			 " MiB and the disk has %" PRIu64 " MiB free beside a margin of %" PRIu64 " MiB",
			 (need + (1u << 20) - 1) >> 20, lim.size_bytes >> 20, free_bytes >> 20, lim.margin_bytes >> 20);
		*err = buf;
		return -ENOSPC;
	}
	for (int i = 0; i < gone; i++) {
		// Deletion starts from the end of the newest-first list, so the oldest scans go first,
		// matching what plan_room counted. If a delete fails, the ids already removed stay in
		// *deleted.
		const std::string &id = scans[scans.size() - 1 - static_cast<size_t>(i)].id;
		if ((rc = scanstore_delete(root, id, err)) != 0)
			return rc;
		deleted->push_back(id);
	}
	return 0;
}

int scanstore_begin(const std::string &root, const std::string &id, std::string *dir, std::string *err)
{
	*dir = root + "/" + SCANSTORE_TMP_PREFIX + id;
	if (::mkdir(dir->c_str(), 0755) != 0) {
		*err = errtext("mkdir", *dir, errno);
		return -errno;
	}
	std::string frames = *dir + "/frames";
	if (::mkdir(frames.c_str(), 0755) != 0) {
		// errno is saved before scanstore_remove_dir, which can change it.
		int e = errno;
		*err = errtext("mkdir", frames, e);
		(void)scanstore_remove_dir(*dir);
		return -e;
	}
	return 0;
}

int scanstore_commit(const std::string &root, const std::string &dir, const std::string &id,
		     std::string *final_id, std::string *err)
{
	// Every file and directory is flushed before the rename, so a crash never leaves a visible
	// scan whose data was not written.
	int rc = sync_tree(dir, err);
	if (rc != 0)
		return rc;
	std::string name = id;
	// A taken name gets a suffix: id, then id-2, id-3 and so on.
	for (int n = 2; access((root + "/" + name).c_str(), F_OK) == 0; n++)
		name = id + "-" + std::to_string(n);
	std::string target = root + "/" + name;
	if (::rename(dir.c_str(), target.c_str()) != 0) {
		*err = errtext("rename to", target, errno);
		return -errno;
	}
	// The root is synced so that the rename itself survives a crash. *final_id is set only after
	// this succeeds.
	if ((rc = sync_path(root, true)) != 0) {
		*err = errtext("fsync", root, -rc);
		return rc;
	}
	*final_id = name;
	return 0;
}

int scanstore_remove_dir(const std::string &dir)
{
	std::error_code ec;
	fs::remove_all(dir, ec);
	return ec ? -ec.value() : 0;
}

int scanstore_delete(const std::string &root, const std::string &id, std::string *err)
{
	if (!scanstore_valid_id(id.c_str()) || !is_dir(root + "/" + id)) {
		*err = "no scan '" + id + "'";
		return -ENOENT;
	}
	// Out of the list first, in one step; the files go after, and a crash in
	// between leaves a temporary directory that the next start removes.
	std::string gone = root + "/" + SCANSTORE_TMP_PREFIX + "del-" + id;
	if (::rename((root + "/" + id).c_str(), gone.c_str()) != 0) {
		*err = errtext("rename", root + "/" + id, errno);
		return -errno;
	}
	// Even if this removal fails, the scan is already out of the list under its temporary name.
	int rc = scanstore_remove_dir(gone);
	if (rc != 0)
		*err = errtext("remove", gone, -rc);
	return rc;
}
