// The operator's page: static files served under URL prefixes from a few
// folders, on the web library's threads (the front's direct requests).
//
// Only regular files below a mount are ever opened: the path is checked
// segment by segment after percent-decoding, so "..", empty segments and
// encoded slashes never reach the file system. Files are streamed from their
// descriptor, never held whole in memory.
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

// The file path for a raw URL path (its query, if any, is ignored), or ""
// when no mount matches or the path is not acceptable. A path naming a
// folder ("/ui/") maps to its index.html.
std::string webfiles_resolve(const webfiles *wf, const char *uri);

// Content-Type value for a file name, by extension.
const char *webfiles_content_type(const std::string &path);

// The direct handler for the web front (arg: the webfiles record, which must
// outlive the server): answers a GET or HEAD below a mount (the file, or 404
// "Not Found") and returns true; returns false for every other request.
bool webfiles_direct(void *arg, const webws_direct_req *req);

// The page's folder: $QOR_WWW_DIR when set, else share/qor-station/www beside
// the program's bin folder (the installed layout), else www/ two levels above
// it (a program in the build tree). "" when none holds index.html.
std::string webfiles_find_root(const char *exe_path, const char *env_dir);
