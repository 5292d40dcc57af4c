// The scan paths of the API.
#include "scanapi.h"

#include "scanstore.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Matched against whole path segments by scanapi_handle, so a path such as "/api/scansx" is not
// served here.
constexpr const char *PREFIX = "/api/scans";
// A meta.json is a few kilobytes; a larger one is not embedded in the list.
constexpr off_t META_MAX = 64 * 1024;

using json_ptr = std::unique_ptr<cJSON, void (*)(cJSON *)>;

// Every JSON answer goes out with HTTP 200. Success or failure travels in the body's code field (0
// on success, 500 on a store error) beside msg. obj stays owned by the caller, and a failed print
// leaves an empty body.
void reply_json(scanapi_reply *r, cJSON *obj, int code, const char *msg)
{
	cJSON_AddNumberToObject(obj, "code", code);
	cJSON_AddStringToObject(obj, "msg", msg);
	char *text = cJSON_PrintUnformatted(obj);
	r->status = 200;
	r->headers = "Content-Type: application/json\r\n";
	r->body = text ? text : "";
	cJSON_free(text);
}

void not_found(scanapi_reply *r)
{
	r->status = 404;
	r->headers.clear();
	r->body = "Not Found";
}

// The meta.json of a scan as an object, or null.
cJSON *read_meta(const std::string &dir)
{
	unique_fd fd(::open((dir + "/meta.json").c_str(), O_RDONLY | O_CLOEXEC));
	struct stat st;
	// A missing file, one that cannot be read, or one over META_MAX yields null. list_scans then
	// shows that scan with id and bytes only.
	if (!fd.valid() || fstat(fd.get(), &st) != 0 || st.st_size > META_MAX)
		return nullptr;
	std::string text(static_cast<size_t>(st.st_size), '\0');
	// A single read must return the whole file. A short read counts as failure and is not retried.
	if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
		return nullptr;
	cJSON *o = cJSON_ParseWithLength(text.data(), text.size());
	// Valid JSON that is not an object, such as an array or a number, is dropped too, because
	// list_scans adds keys to it.
	if (o && !cJSON_IsObject(o)) {
		cJSON_Delete(o);
		return nullptr;
	}
	return o;
}

void list_scans(const std::string &store, recorder *rec, scanapi_reply *r)
{
	json_ptr root(cJSON_CreateObject(), cJSON_Delete);
	cJSON *arr = cJSON_AddArrayToObject(root.get(), "scans");
	std::vector<scanstore_entry> scans;
	std::string err;
	// scanstore_list delivers the scans newest first. A listing error still answers with the empty
	// scans array and code 500.
	if (scanstore_list(store, &scans, &err) != 0) {
		reply_json(r, root.get(), 500, err.c_str());
		return;
	}
	for (const auto &s : scans) {
		cJSON *e = read_meta(store + "/" + s.id);
		if (!e)
			e = cJSON_CreateObject();
		// The directory's name is the id the paths take, whatever the file says,
		// and the size is the store's: a damaged file may name either key twice.
		for (const char *key : {"id", "bytes"})
			while (cJSON_GetObjectItemCaseSensitive(e, key) != nullptr)
				cJSON_DeleteItemFromObjectCaseSensitive(e, key);
		cJSON_AddStringToObject(e, "id", s.id.c_str());
		cJSON_AddNumberToObject(e, "bytes", static_cast<double>(s.bytes));
		cJSON_AddItemToArray(arr, e);
	}
	cJSON *st = cJSON_AddObjectToObject(root.get(), "recorder");
	// With no recorder every field keeps its default: not recording, with an empty scan and msg.
	recorder_status rs = rec ? recorder_get_status(rec) : recorder_status{};
	cJSON_AddBoolToObject(st, "recording", rs.recording);
	cJSON_AddStringToObject(st, "scan", rs.scan_id.c_str());
	cJSON_AddStringToObject(st, "msg", rs.msg.c_str());
	reply_json(r, root.get(), 0, "OK");
}

// Accepts exactly "frames/" followed by six digits and ".jpg", for example "frames/000042.jpg" (7
// + 6 + 4 = 17 characters). No other name can reach the frame route.
bool frame_name(const std::string &f)
{
	// "frames/" + six digits + ".jpg"
	if (f.size() != 17 || f.compare(0, 7, "frames/") != 0 || f.compare(13, 4, ".jpg") != 0)
		return false;
	for (size_t i = 7; i < 13; i++)
		if (f[i] < '0' || f[i] > '9')
			return false;
	return true;
}

void send_file(const std::string &path, const char *type, const std::string &extra, scanapi_reply *r)
{
	unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	struct stat st;
	// Anything that is not a regular file, such as a directory named scan.ply, gets the same 404
	// as a missing one.
	if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
		not_found(r);
		return;
	}
	r->status = 200;
	r->headers = std::string("Content-Type: ") + type + "\r\n" + extra;
	// The open descriptor is handed to the reply. The bytes sent therefore come from the file
	// fstat measured, even if the name is replaced afterwards.
	r->file = std::move(fd);
	r->file_len = static_cast<uint64_t>(st.st_size);
}

} // namespace

bool scanapi_handle(const std::string &store, recorder *rec, const char *method, const char *uri,
		    scanapi_reply *r)
{
	size_t plen = strlen(PREFIX);
	// For example, "/api/scans" and "/api/scans/s1" pass, while "/api/scansx" returns false and is
	// left to other handlers.
	if (strncmp(uri, PREFIX, plen) != 0 || (uri[plen] != '\0' && uri[plen] != '/'))
		return false;
	*r = scanapi_reply{};
	// HEAD is routed exactly like GET here.
	bool get = strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0;
	if (uri[plen] == '\0') {
		if (get)
			list_scans(store, rec, r);
		else
			not_found(r);
		return true;
	}
	// For "/api/scans/s1/frames/000001.jpg", rest is "s1/frames/000001.jpg", id is "s1" and file
	// is "frames/000001.jpg". For "/api/scans/s1", slash is npos and file is empty, which is the
	// only form DELETE accepts.
	std::string rest(uri + plen + 1);
	size_t slash = rest.find('/');
	std::string id = rest.substr(0, slash);
	std::string file = slash == std::string::npos ? "" : rest.substr(slash + 1);
	std::string dir = store + "/" + id;
	struct stat st;
	// The id is checked before stat, so text with dots or slashes never reaches the file system.
	// "/api/scans/" gives an empty id and therefore a 404.
	if (!scanstore_valid_id(id.c_str()) || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
		not_found(r);
		return true;
	}
	if (slash == std::string::npos && strcmp(method, "DELETE") == 0) {
		std::string err;
		int rc = scanstore_delete(store, id, &err);
		json_ptr o(cJSON_CreateObject(), cJSON_Delete);
		// -ENOENT also covers a scan that was removed between the stat above and this delete.
		if (rc == -ENOENT)
			not_found(r);
		else if (rc != 0)
			reply_json(r, o.get(), 500, err.c_str());
		else
			reply_json(r, o.get(), 0, "ok");
		if (rc == 0)
			printf("scan %s deleted\n", id.c_str());
		return true;
	}
	if (!get) {
		not_found(r);
		return true;
	}
	// An empty file part, as in "/api/scans/s1/" or a GET of "/api/scans/s1", matches none of
	// these cases and is answered 404.
	if (file == "scan.ply")
		send_file(dir + "/scan.ply", "application/octet-stream",
			  "Content-Disposition: attachment; filename=\"" + id + ".ply\"\r\n", r);
	else if (file == "preview.png")
		send_file(dir + "/preview.png", "image/png", "", r);
	else if (file == "meta.json")
		send_file(dir + "/meta.json", "application/json", "", r);
	else if (frame_name(file))
		send_file(dir + "/" + file, "image/jpeg", "", r);
	else
		not_found(r);
	return true;
}
