// The scan store's HTTP paths as ctrlweb's web threads hand them over: any method, any
// path (ids with dots, slashes, escapes, NUL, huge frame numbers), on a store holding two
// scans, one of whose meta.json comes from the input as a damaged disk could leave it.
//
// Input: a method byte, the path up to the first NUL, then the meta.json bytes.
#include "fuzz_util.h"

#include "scanapi.h"
#include "scanstore.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char *const METHODS[] = {"GET", "HEAD", "DELETE", "POST", "PUT", "get", ""};
const char *const IDS[] = {"20261213-071738", "20261213-071800-2"};

void put_file(const std::string &path, const void *data, size_t len)
{
	FILE *f = std::fopen(path.c_str(), "we");
	FUZZ_CHECK(f);
	FUZZ_CHECK(std::fwrite(data, 1, len, f) == len || len == 0);
	std::fclose(f);
}

bool exists(const std::string &path)
{
	struct stat st;
	return ::stat(path.c_str(), &st) == 0;
}

// The store as the recorder leaves it, with a file of the same names beside it
// that no path may reach.
void make_store(const std::string &root, const uint8_t *meta, size_t meta_len)
{
	::mkdir(root.c_str(), 0755);
	for (const char *id : IDS) {
		std::string dir = root + "/" + id;
		::mkdir(dir.c_str(), 0755);
		::mkdir((dir + "/frames").c_str(), 0755);
		put_file(dir + "/scan.ply", "ply\n", 4);
		put_file(dir + "/preview.png", "\x89PNG", 4);
		put_file(dir + "/frames/000001.jpg", "\xff\xd8\xff", 3);
		if (id == IDS[0])
			put_file(dir + "/meta.json", meta, meta_len);
		else
			put_file(dir + "/meta.json", "{\"incomplete\":false}", 20);
	}
	put_file(root + "/../secret.json", "{}", 2);
	put_file(root + "/../scan.ply", "outside", 7);
}

bool is_handled_path(const char *uri)
{
	static const char P[] = "/api/scans";
	return std::strncmp(uri, P, sizeof P - 1) == 0 && (uri[sizeof P - 1] == '\0' || uri[sizeof P - 1] == '/');
}

// Header lines end in CRLF and hold no other line break or control byte.
bool sound_headers(const std::string &h)
{
	for (size_t i = 0; i < h.size(); i++) {
		auto c = static_cast<unsigned char>(h[i]);
		if (c == '\r') {
			if (i + 1 >= h.size() || h[i + 1] != '\n')
				return false;
			i++;
		} else if (c < 0x20 || c == 0x7f)
			return false;
	}
	return h.empty() || (h.size() >= 2 && h.compare(h.size() - 2, 2, "\r\n") == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const char *method = METHODS[data[0] % std::size(METHODS)];
	const auto *start = reinterpret_cast<const char *>(data + 1);
	size_t rest = size - 1;
	size_t uri_len = strnlen(start, rest);
	std::string uri(start, uri_len);
	const uint8_t *meta = data + 1 + uri_len + (uri_len < rest ? 1 : 0);
	size_t meta_len = size - static_cast<size_t>(meta - data);

	const std::string root = fuzz_scratch_dir() + "/store";
	make_store(root, meta, meta_len);

	scanapi_reply r;
	bool handled = scanapi_handle(root, nullptr, method, uri.c_str(), &r);
	FUZZ_CHECK(handled == is_handled_path(uri.c_str()));
	if (!handled)
		return 0;
	FUZZ_CHECK(r.status == 200 || r.status == 404 || r.status == 500);
	FUZZ_CHECK(sound_headers(r.headers));
	if (r.file.valid()) {
		FUZZ_CHECK(r.status == 200);
		// The file served lies in one of the scans, whatever the path said.
		char link[PATH_MAX];
		std::string fdpath = "/proc/self/fd/" + std::to_string(r.file.get());
		ssize_t n = ::readlink(fdpath.c_str(), link, sizeof link - 1);
		FUZZ_CHECK(n > 0);
		link[n] = '\0';
		char real_root[PATH_MAX];
		FUZZ_CHECK(::realpath(root.c_str(), real_root));
		FUZZ_CHECK(std::strncmp(link, real_root, std::strlen(real_root)) == 0 && link[std::strlen(real_root)] == '/');
		struct stat st;
		FUZZ_CHECK(::fstat(r.file.get(), &st) == 0 && S_ISREG(st.st_mode));
		FUZZ_CHECK(r.file_len == static_cast<uint64_t>(st.st_size));
	} else if (r.status == 200) {
		// A JSON answer: the list or a deletion.
		std::unique_ptr<cJSON, void (*)(cJSON *)> doc(cJSON_ParseWithLength(r.body.data(), r.body.size()),
							       cJSON_Delete);
		FUZZ_CHECK(cJSON_IsObject(doc.get()));
		FUZZ_CHECK(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(doc.get(), "code")));
		FUZZ_CHECK(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(doc.get(), "msg")));
		const cJSON *scans = cJSON_GetObjectItemCaseSensitive(doc.get(), "scans");
		const cJSON *e;
		cJSON_ArrayForEach(e, scans)
		{
			const cJSON *id = cJSON_GetObjectItemCaseSensitive(e, "id");
			FUZZ_CHECK(cJSON_IsString(id) && scanstore_valid_id(id->valuestring));
		}
	}
	// Nothing outside the store is touched; a scan goes only by a DELETE of its own id.
	FUZZ_CHECK(exists(root + "/../secret.json") && exists(root + "/../scan.ply"));
	for (const char *id : IDS) {
		bool deleted = std::strcmp(method, "DELETE") == 0 && uri == std::string("/api/scans/") + id;
		FUZZ_CHECK(exists(root + "/" + id + "/meta.json") || deleted);
	}
	return 0;
}
