// The live relay: state changes, points and camera pictures pushed to the
// operator's page over its own WebSocket path, off ctrlweb's main thread.
//
// Publishing never waits for a client: a frame is shared by every client's
// queue and each client has a sender thread of its own that writes it out. A
// client whose queue holds more than its byte budget loses whole point and
// picture frames (counted, and told to it in a "lost" text frame); state frames
// are never dropped while the queue holds fewer than LIVERELAY_MAX_TEXT of them.
// A client that attaches mid-scan first gets the last state and the current
// scan's point frames kept so far (at most history_bytes, oldest dropped); once
// the scan is over they are let go.
//
// A scan here is what the operator calls one: it begins when the device
// enters SCAN (or WATCH, which collects too) and is numbered by the relay from
// 1; the lidar's own scan number (one sweep of its plane) is not passed on.
//
// Binary frames, little-endian, a 24-byte header then the payload:
//   off size field
//    0   1   kind       1 = points, 2 = camera picture (JPEG)
//    1   1   version    1
//    2   2   item_size  16 for points (bytes per point), 1 for a picture
//    4   4   seq        per kind, +1 per published frame
//    8   4   scan       the station's scan number (0 before the first one)
//   12   2   segm       the segment's index within its lidar sweep (0 for a picture)
//   14   2   flags      bit 0: the point word is a camera colour 0x00RRGGBB,
//                       else the lidar's attribute
//   16   4   count      points, or the picture's bytes
//   20   4   arcsec     head angle of the segment, arcseconds (signed)
//   24   ... points: f32 x, f32 y, f32 z (metres, station frame), u32 word
// Text frames are JSON objects with a "type": "state" (state, msg, busyfor,
// t_us), "lost" (frames: this client's total) or "hello" (max_clients).
//
// Lifecycle: liverelay_create; clients attach and detach from any thread
// (the web front's library threads through liverelay_ws_ops); publish from
// any thread; liverelay_destroy once every client has detached (after the web
// front is closed) and nothing publishes any more.
#pragma once

#include "ctrlevq.h"
#include "stream/pkt.h"
#include "webws.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t LIVERELAY_HDR_SIZE = 24;
constexpr size_t LIVERELAY_POINT_SIZE = 16;
constexpr uint8_t LIVERELAY_KIND_POINTS = 1;
constexpr uint8_t LIVERELAY_KIND_IMAGE = 2;
constexpr uint16_t LIVERELAY_FLAG_RGB = 1;
// State frames a client may have waiting before they too are dropped.
constexpr size_t LIVERELAY_MAX_TEXT = 256;

struct liverelay_opts {
	int max_clients = 4;
	size_t client_queue_bytes = 4u << 20; // budget of waiting point and picture frames
	size_t history_bytes = 16u << 20;     // the current scan's frames kept for late clients
};

// Writes one whole message; blocks; returns 0 or -1 (the client is then
// given up: nothing more is sent to it).
typedef int (*liverelay_send_fn)(void *arg, bool binary, const void *data, size_t len);

struct liverelay;
struct liverelay_client;

liverelay *liverelay_create(const liverelay_opts &opts);
// Null is accepted. Every client must have detached.
void liverelay_destroy(liverelay *lr);

// A new client, or null with *reason set when all places are taken.
liverelay_client *liverelay_attach(liverelay *lr, liverelay_send_fn send, void *send_arg, const char *peer,
				   std::string *reason);
// Stops the client's sender (waiting for a write in progress) and frees it.
void liverelay_detach(liverelay *lr, liverelay_client *c);

// The state as a text frame; the last one is also what a new client gets first.
void liverelay_publish_state(liverelay *lr, const char *state, const char *busyfor, const char *msg,
			     int64_t t_us);
// A scan begins: the next number, and an empty history for late clients.
// The follower calls it on entering SCAN or WATCH.
void liverelay_begin_scan(liverelay *lr);
// The scan is over (the device left SCAN or WATCH): its frames are no longer kept for
// late clients, whose page opens the stored scan instead. The follower calls it.
void liverelay_end_scan(liverelay *lr);
// One points block of the stream (millimetres, as on the wire), in the
// current scan.
void liverelay_publish_points(liverelay *lr, const pts_hdr &h, const pts_point *pts, size_t n);
// The latest camera picture (JPEG bytes).
void liverelay_publish_image(liverelay *lr, const uint8_t *jpeg, size_t n);

struct liverelay_stats {
	int clients = 0;
	uint64_t points_frames = 0; // published
	uint64_t lost_frames = 0;   // summed over every client, past ones included
};
liverelay_stats liverelay_get_stats(liverelay *lr);

// Publishes the transitions queued in q on a thread of the relay's own until
// liverelay_destroy (q must outlive the relay). Returns 0, or -EBUSY when the
// relay already follows a queue.
int liverelay_follow(liverelay *lr, ctrlevq *q);

// A packet of the point or camera stream, decompressed (the stream intake's
// tap; arg is the relay): PTS packets become points frames, IMG packets
// pictures; anything else, or a payload that does not decode, is ignored.
void liverelay_tap(void *arg, const pkt_hdr &hdr, const uint8_t *payload, uint32_t len);

// The binary frame of a points block (pure; exposed for tests).
std::vector<uint8_t> liverelay_encode_points(uint32_t seq, uint32_t scan, const pts_hdr &h, const pts_point *pts,
					     size_t n);

// The web front's ops for the relay's path; arg is the liverelay.
extern const webws_ws_ops liverelay_ws_ops;
