// The scan paths of the API: the list of the stored scans, their files and
// their deletion. Served on the web library's threads (webws direct
// handler), never on the main thread: listing reads every scan's meta.json and
// a file may be hundreds of megabytes.
//
//   GET    /api/scans                  the scans, newest first, with their meta fields,
//                                      and what the recorder is doing
//   GET    /api/scans/<id>/scan.ply    the files, streamed with Content-Length
//   GET    /api/scans/<id>/preview.png
//   GET    /api/scans/<id>/meta.json
//   GET    /api/scans/<id>/frames/NNNNNN.jpg   one camera frame as taken
//   DELETE /api/scans/<id>
//
// An id is looked up in the store only when it is a well-formed id: any
// other text (dots, slashes, percent escapes, NUL) is answered 404 without
// touching the file system.
#pragma once

#include "base/unique_fd.h"
#include "recorder.h"

#include <cstdint>
#include <string>

struct scanapi_reply {
	int status = 404;
	std::string headers; // extra header lines, each ending in "\r\n"
	std::string body;    // when no file
	unique_fd file;      // a file to send from its start, file_len bytes
	uint64_t file_len = 0;
};

// Serves one request below /api/scans; false for any other path. `rec` gives
// the recorder's state (may be null: nothing recording). Thread-safe.
bool scanapi_handle(const std::string &store, recorder *rec, const char *method, const char *uri,
		    scanapi_reply *r);
