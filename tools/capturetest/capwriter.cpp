// capturetest's writer thread.
#include "capwriter.h"

#include "capture.h"

#include "base/clock.h"

#include <cerrno>
#include <cstring>
#include <string>

void capwriter_points_error(capwriter *w, int err)
{
	// `failed` is set on every error, but only the first error on the points file is printed, so a
	// full disk yields one line rather than one per segment.
	w->failed = true;
	if (w->points_reported)
		return;
	w->points_reported = true;
	fprintf(w->err, "write points.txt: %s\n", strerror(err));
}

void capwriter_segm(capwriter *w, lidar_segm *s)
{
	int err = 0;
	for (uint32_t i = 0; i < s->count; i++) {
		std::string line = capture_point_line(s, i);
		// Only the first failing write's errno is kept; later failures do not overwrite it.
		if (!line.empty() && fputs(line.c_str(), w->points) < 0 && err == 0)
			err = errno;
	}
	rec_segm_free(s);
	// Each segment reaches the file at once: a bench run is watched as it
	// goes, and a full disk shows up with the segment that hit it.
	if (fflush(w->points) != 0 && err == 0)
		err = errno;
	// `ferror` also catches a failure that left no errno, reported as EIO.
	if (err != 0 || ferror(w->points))
		capwriter_points_error(w, err != 0 ? err : EIO);
}

void capwriter_frame(capwriter *w, cam_frame *f)
{
	const std::string name = capture_jpeg_name(f);
	const std::string path = std::string(w->dir) + "/" + name;
	int err = 0;
	FILE *jpg = fopen(path.c_str(), "wbe");
	if (!jpg) {
		err = errno;
	} else {
		// Cleared so that a short write which set no errno is reported as EIO rather than a stale
		// code.
		errno = 0;
		if (fwrite(f->data, 1, f->size, jpg) != f->size)
			err = errno ? errno : EIO;
		if (fclose(jpg) != 0 && err == 0)
			err = errno;
	}
	// The record is freed before reporting; the name was already copied into `name`.
	rec_cam_free(f);
	if (err != 0) {
		w->failed = true;
		if (!w->jpeg_reported) {
			w->jpeg_reported = true;
			fprintf(w->err, "write %s: %s\n", name.c_str(), strerror(err));
		}
		return;
	}
	fprintf(w->log, "save jpg: %s\n", name.c_str());
}

void thread_write_txt(capwriter *w)
{
	fprintf(w->log, "thread enter\n");
	for (;;) {
		qor_sleep_us(1000);
		// ABANDON is checked before the pops, so it ends the thread even with records still
		// queued.
		if (w->stop->load() == CAPWRITER_ABANDON)
			return;
		auto *s = sq_pop<lidar_segm>(w->lidar_out);
		if (s)
			capwriter_segm(w, s);
		auto *f = sq_pop<cam_frame>(w->cam_out);
		if (f)
			capwriter_frame(w, f);
		// The thread ends only on a pass where both queues came back empty and `stop` is set to
		// either value.
		if (!s && !f && w->stop->load() != 0) {
			fprintf(w->log, "thread process all lidar data done!\n");
			fprintf(w->log, "thread exit!\n");
			return;
		}
	}
}
