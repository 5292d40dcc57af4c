// The operator's JSON API: routing, checks and effects of every endpoint.
//
// ctrlapi_handle is independent of the web server: it takes the request's
// method, path and body and the time, works on the control context, and
// fills a reply that the web front sends.
#pragma once

#include "ctrlstate.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char *CTRLAPI_JSON_HEADER = "Content-Type: application/json\r\n";

struct ctrlapi_reply {
	int status = 0;
	const char *headers = nullptr; // extra header lines, or none
	std::string body;
};

// Serves one request; the body's size is bounded by the web front. Returns false when it declines (unknown path, or a
// POST-only path with another method): the front then answers 404.
bool ctrlapi_handle(control_ctx *ctx, const char *method, const char *uri, const char *body, size_t body_len,
		    int64_t now_us, ctrlapi_reply *reply);
