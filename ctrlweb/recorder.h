// The scan recorder of ctrlweb: while the device state is SCAN it writes the
// point stream (port 4010) and the camera stream (port 4003) of the local
// sensorhub into a new scan of the store; when SCAN ends it finishes the scan
// (colour, PLY, preview, meta.json) and makes it visible in the store.
//
// It runs on a thread of its own and learns of the transitions through the
// control context's listeners (ctrlevq); the main thread never waits for it.
// The finishing of a scan runs on a second thread, so that the streams are
// read on while a large scan is finished. Both stream links stay connected
// between scans (they carry nothing then), so that a scan's first packets are
// not lost to a connect; taps see every packet of both streams at all times.
//
// Lifecycle: recorder_create, recorder_add_tap for each consumer,
// recorder_start, recorder_stop (a scan being recorded is finished, marked
// incomplete), recorder_destroy. Stop and destroy accept null and may be
// called twice.
#pragma once

#include "config/qor_config.h"
#include "ctrlstate.h"
#include "stream/pkt.h"

#include <cstdint>
#include <string>

struct recorder;

// What the finishing step reports for meta.json.
struct recorder_finish_out {
	uint64_t coloured;
	uint32_t frames_used;
	uint32_t frames_bad;
};

// Turns a scan's directory (points.bin, frames/) into its products. Returns 0
// or a negative errno with a text in *err. Runs on the finishing thread.
typedef int (*recorder_finish_fn)(void *arg, const char *dir, const qor_config &cfg, recorder_finish_out *out,
				  std::string *err);

// Sees every checked packet of both streams, on the recorder's thread; the
// payload (decompressed) is valid only during the call. A tap copies what it
// needs into a bounded queue of its own and returns at once.
typedef void (*recorder_tap_fn)(void *arg, const pkt_hdr &hdr, const uint8_t *payload, uint32_t len);

// The station's finishing step: colour from the frames, scan.ply and
// preview.png, with the camera mounting of cfg.
int recorder_finish_products(void *arg, const char *dir, const qor_config &cfg, recorder_finish_out *out,
			     std::string *err);

struct recorder_opts {
	const char *host = "127.0.0.1";
	int pts_port = 4010;
	int img_port = 4003;
	// Null: the scan keeps points.bin and frames/ only.
	recorder_finish_fn finish = recorder_finish_products;
	void *finish_arg = nullptr;
};

constexpr int RECORDER_MAX_TAPS = 4;

// Prepares the store of cfg.store (created when missing, temporary
// directories of an earlier run removed) and returns the recorder, or null
// with the reason in *err.
recorder *recorder_create(const qor_config &cfg, const recorder_opts &o, std::string *err);

// Adds a tap before recorder_start; 0 or -ENOSPC.
int recorder_add_tap(recorder *r, recorder_tap_fn fn, void *arg);

// Listens to the context's transitions and starts the threads. Call on the
// main thread before the loop runs. 0 or a negative errno.
int recorder_start(recorder *r, control_ctx *ctx);

// Stops listening to the context and joins the threads; a scan being
// recorded is finished first. Call on the main thread.
void recorder_stop(recorder *r);
void recorder_destroy(recorder *r);

// For /api/scans, from any thread.
struct recorder_status {
	bool recording;	     // a scan is being written
	std::string scan_id; // the scan being written or finished, else empty
	std::string msg;     // why the last scan was not recorded or not whole; empty when it was
};
recorder_status recorder_get_status(recorder *r);

// The store directory.
std::string recorder_store(const recorder *r);
