// The operator's page's URL paths as the web front hands them to the static file
// server: any bytes after "/ui/" or "/ui/three/" (escapes, dots, slashes, backslashes,
// a query), mapped to a file path below the page's folders.
//
// Input: a mode byte, then the path. Mode bit 0 clear: the bytes are the raw URL path.
// Set: the bytes are file name segments separated by NUL, each percent-encoded where
// the mode's other bits say, joined under a mount; then a name the file system can take
// must come back as exactly that file.
//
// Checked: a path is refused ("") or lies inside the longest matching mount's folder,
// with no empty, "." or ".." segment and no NUL, so that nothing above the folders is
// ever opened; a path outside every mount is refused.
#include "fuzz_util.h"

#include "webfiles.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

const webfiles &mounts()
{
	static const webfiles wf{{{"/ui/", "/srv/www"}, {"/ui/three/", "/usr/share/javascript/three"}}};
	return wf;
}

void check_inside(const std::string &path, const std::string &uri)
{
	const webfiles &wf = mounts();
	const std::string bare = uri.substr(0, uri.find('?'));
	const webfiles_mount *best = nullptr;
	for (const webfiles_mount &m : wf.mounts) {
		if (bare.compare(0, m.prefix.size(), m.prefix) == 0 &&
		    (best == nullptr || m.prefix.size() > best->prefix.size()))
			best = &m;
	}
	if (best == nullptr) {
		FUZZ_CHECK(path.empty());
		return;
	}
	if (path.empty())
		return;
	FUZZ_CHECK(path.find('\0') == std::string::npos);
	FUZZ_CHECK(path.compare(0, best->dir.size() + 1, best->dir + "/") == 0);
	size_t i = best->dir.size() + 1;
	while (i <= path.size()) {
		size_t j = path.find('/', i);
		if (j == std::string::npos)
			j = path.size();
		const std::string seg = path.substr(i, j - i);
		FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..");
		i = j + 1;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const uint8_t mode = data[0];
	const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
	if ((mode & 1) == 0) {
		// The web front passes a C string: the path ends at the first NUL.
		const std::string uri(body.c_str());
		check_inside(webfiles_resolve(&mounts(), uri.c_str()), uri);
		(void)webfiles_content_type(webfiles_resolve(&mounts(), uri.c_str()));
		return 0;
	}

	const webfiles_mount &m = mounts().mounts[(mode >> 1) & 1];
	std::vector<std::string> segs;
	size_t i = 0;
	for (;;) {
		const size_t j = body.find('\0', i);
		segs.push_back(body.substr(i, j == std::string::npos ? std::string::npos : j - i));
		if (j == std::string::npos)
			break;
		i = j + 1;
	}
	static const char hex[] = "0123456789ABCDEF";
	std::string uri = m.prefix, file = m.dir;
	bool nameable = true;
	uint32_t pick = mode;
	for (size_t k = 0; k < segs.size(); k++) {
		const std::string &s = segs[k];
		if (k > 0)
			uri += '/';
		file += '/';
		file += s;
		nameable = nameable && !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string::npos;
		for (char c : s) {
			pick = pick * 1103515245u + 12345u;
			const auto u = static_cast<unsigned char>(c);
			// '%', '/', '?' and bytes that cannot stand in a path are always escaped.
			if (c == '%' || c == '/' || c == '?' || u <= 0x20 || u >= 0x7F || (pick >> 16) % 4 == 0) {
				uri += '%';
				uri += hex[u >> 4];
				uri += hex[u & 15];
			} else {
				uri += c;
			}
		}
	}
	const std::string got = webfiles_resolve(&mounts(), uri.c_str());
	check_inside(got, uri);
	// "three/..." under "/ui/" is the other mount's prefix, which wins.
	const bool other_mount = &m == &mounts().mounts[0] && uri.compare(0, 10, "/ui/three/") == 0;
	if (nameable && !other_mount)
		FUZZ_CHECK(got == file);
	return 0;
}
