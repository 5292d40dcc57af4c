// The operator's page: static files served under one URL prefix from a few
// folders, read on the web library's threads.
//
// Only regular files below a mount are ever opened: the path is checked
// segment by segment after percent-decoding, so "..", empty segments and
// encoded slashes never reach the file system. Files are read whole and
// limited in size, since they are small (the largest is the 3-D library).
#pragma once

#include "webws.h"

#include <cstddef>
#include <string>
#include <vector>

struct webfiles_mount {
	std::string prefix; // URL prefix, ending in "/" ("/ui/three/")
	std::string dir;    // folder it maps to, without a final "/"
};

struct webfiles {
	// Longest prefix first is not required: the longest matching one wins.
	std::vector<webfiles_mount> mounts;
};

// Largest file served; bigger ones answer 404 like a missing file.
constexpr size_t WEBFILES_MAX_FILE = 16 * 1024 * 1024;

// The file path for a raw URL path (its query, if any, is ignored), or ""
// when no mount matches or the path is not acceptable. A path naming a
// folder ("/ui/") maps to its index.html.
std::string webfiles_resolve(const webfiles *wf, const char *uri);

// Content-Type value for a file name, by extension.
const char *webfiles_content_type(const std::string &path);

// The direct HTTP handler for webws (arg: the webfiles record, which must
// outlive the server).
void webfiles_serve(void *arg, const char *method, const char *uri, webws_answer *ans);

// The page's folder: $QOR_WWW_DIR when set, else share/qor-station/www beside
// the program's bin folder (the installed layout), else www/ two levels above
// it (a program in the build tree). "" when none holds index.html.
std::string webfiles_find_root(const char *exe_path, const char *env_dir);
