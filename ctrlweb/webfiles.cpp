// Static files of the operator's page: path checks, types and reading.
#include "webfiles.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Decodes one path segment; false for a malformed escape or a byte that has
// no business in a file name of ours (NUL, "/", "\").
bool decode_segment(const char *p, size_t n, std::string *out)
{
	out->clear();
	for (size_t i = 0; i < n; i++) {
		char c = p[i];
		if (c == '%') {
			if (i + 2 >= n)
				return false;
			const int hi = hex_value(p[i + 1]), lo = hex_value(p[i + 2]);
			if (hi < 0 || lo < 0)
				return false;
			c = static_cast<char>(hi * 16 + lo);
			i += 2;
		}
		if (c == '\0' || c == '/' || c == '\\')
			return false;
		out->push_back(c);
	}
	return true;
}

bool ends_with(const std::string &s, const char *tail)
{
	const size_t n = strlen(tail);
	return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool is_file(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string webfiles_resolve(const webfiles *wf, const char *uri)
{
	if (wf == nullptr || uri == nullptr)
		return "";
	const char *end = strchr(uri, '?');
	const size_t len = end != nullptr ? static_cast<size_t>(end - uri) : strlen(uri);
	const webfiles_mount *best = nullptr;
	for (const webfiles_mount &m : wf->mounts) {
		if (len >= m.prefix.size() && strncmp(uri, m.prefix.c_str(), m.prefix.size()) == 0 &&
		    (best == nullptr || m.prefix.size() > best->prefix.size()))
			best = &m;
	}
	if (best == nullptr)
		return "";
	std::string path = best->dir;
	std::string seg;
	size_t i = best->prefix.size();
	if (i == len)
		return path + "/index.html";
	// An empty segment ("a//b", or a final "/") and the dot names are refused
	// rather than normalised: our page never asks for them.
	if (uri[len - 1] == '/')
		return "";
	while (i < len) {
		size_t j = i;
		while (j < len && uri[j] != '/')
			j++;
		if (j == i || !decode_segment(uri + i, j - i, &seg) || seg == "." || seg == ".." || seg.empty())
			return "";
		path += '/';
		path += seg;
		i = j + 1;
	}
	return path;
}

const char *webfiles_content_type(const std::string &path)
{
	static const struct {
		const char *ext;
		const char *type;
	} k_types[] = {
		{".html", "text/html; charset=utf-8"},
		{".js", "text/javascript; charset=utf-8"},
		{".mjs", "text/javascript; charset=utf-8"},
		{".css", "text/css; charset=utf-8"},
		{".json", "application/json"},
		{".svg", "image/svg+xml"},
		{".png", "image/png"},
		{".jpg", "image/jpeg"},
		{".ico", "image/x-icon"},
		{".txt", "text/plain; charset=utf-8"},
	};
	for (const auto &t : k_types) {
		if (ends_with(path, t.ext))
			return t.type;
	}
	return "application/octet-stream";
}

namespace {

bool under_mount(const webfiles *wf, const char *uri)
{
	for (const webfiles_mount &m : wf->mounts) {
		if (strncmp(uri, m.prefix.c_str(), m.prefix.size()) == 0)
			return true;
	}
	return false;
}

} // namespace

bool webfiles_direct(void *arg, const webws_direct_req *req)
{
	const auto *wf = static_cast<const webfiles *>(arg);
	if ((strcmp(req->method, "GET") != 0 && strcmp(req->method, "HEAD") != 0) || !under_mount(wf, req->uri))
		return false;
	const std::string path = webfiles_resolve(wf, req->uri);
	// Non-blocking so that a FIFO put into the folder cannot hang the open;
	// it is then refused as no regular file.
	unique_fd fd(path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
	struct stat st;
	if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
		static const char k_not_found[] = "Not Found";
		(void)webws_direct_reply(req, 404, "Content-Type: text/plain\r\n", k_not_found, -1,
					 sizeof k_not_found - 1);
		return true;
	}
	const std::string headers = std::string("Content-Type: ") + webfiles_content_type(path) +
				    "\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n";
	// A client that went away is nothing to report.
	(void)webws_direct_reply(req, 200, headers.c_str(), nullptr, fd.get(), static_cast<uint64_t>(st.st_size));
	return true;
}

std::string webfiles_find_root(const char *exe_path, const char *env_dir)
{
	if (env_dir != nullptr && env_dir[0] != '\0')
		return is_file(std::string(env_dir) + "/index.html") ? std::string(env_dir) : "";
	if (exe_path == nullptr)
		return "";
	std::string bin(exe_path);
	const size_t slash = bin.rfind('/');
	if (slash == std::string::npos)
		return "";
	bin.resize(slash);
	for (const char *rel : {"/../share/qor-station/www", "/../../www"}) {
		const std::string dir = bin + rel;
		if (is_file(dir + "/index.html"))
			return dir;
	}
	return "";
}
