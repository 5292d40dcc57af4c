// The writer thread of capturetest: one "points.txt" line per lidar point
// with a return, and one JPEG file per camera frame, from the matched records
// that the main thread queues.
//
// Lifecycle: started after "points.txt" is open; each pass writes at most one
// segment and one frame; it ends when both queues are empty after `stop` was
// set to CAPWRITER_DRAIN, so everything queued before the stop is still
// written. CAPWRITER_ABANDON ends it at its next pass without its closing
// lines: a start that failed never ran, and prints only its failure.
#pragma once

#include "records.h"

#include "base/queue.h"

#include <atomic>
#include <cstdio>

constexpr int CAPWRITER_DRAIN = 1;
constexpr int CAPWRITER_ABANDON = 2;

struct capwriter {
	FILE *points = nullptr;                 // "points.txt", owned by main
	shared_queue *lidar_out = nullptr;      // matched lidar_segm
	shared_queue *cam_out = nullptr;        // matched cam_frame
	const std::atomic<int> *stop = nullptr; // 0, CAPWRITER_DRAIN or CAPWRITER_ABANDON
	const char *dir = ".";                  // where the JPEG files go
	FILE *log = stdout;
	FILE *err = stderr;
	bool points_reported = false; // each kind of file's first error is reported, once
	bool jpeg_reported = false;
	std::atomic<bool> failed{false}; // some output was lost: the exit status is 1
};

// Writes the lines of one segment / the file of one frame and frees the record.
void capwriter_segm(capwriter *w, lidar_segm *s);
void capwriter_frame(capwriter *w, cam_frame *f);

// Reports a write error on "points.txt" (err: errno) unless one was already
// reported, and marks the run as failed. Main uses it for the close.
void capwriter_points_error(capwriter *w, int err);

// The writer thread's body.
void thread_write_txt(capwriter *w);
