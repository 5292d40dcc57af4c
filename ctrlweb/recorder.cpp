// The scan recorder: stream intake, scan files, store bounds and finishing.
#include "recorder.h"

#include "base/clock.h"
#include "base/unique_fd.h"
#include "base/version.h"
#include "ctrlevq.h"
#include "scanprod/scanprod.h"
#include "scanstore.h"
#include "stream/pkt_client.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The links' timers. The streams are silent between scans, so there is no
// idle time-out: a peer that goes away closes the connection.
constexpr float CONNECT_TIMEOUT = 2.0f, IDLE_TIMEOUT = 0.0f, RECONNECT_INTERVAL = 0.5f;
const tcplink_opts LINK_OPTS = {0, nullptr};
// The intake loop waits at most this long on its connected sockets, or sleeps this long when
// neither is connected, before it checks the transition queue again.
constexpr int POLL_MS = 10;

// Each kept point becomes one record of this size in points.bin, and s.bytes grows by it.
constexpr size_t POINT_RECORD = SCANPROD_POINT_SIZE;
// What one point costs on disk at the end: its record and its PLY vertex.
constexpr uint64_t POINT_BYTES_AT_END = POINT_RECORD + 24;
// Point records gather in memory and are written out once one more record would pass this size.
constexpr size_t POINT_BUFFER = 64 * 1024;
// A scan's size is not known before it runs: the first room made is for this
// rate over the configured scan time (about what a scan at the lidar's rate
// with camera frames takes), and more is made in steps while it runs.
constexpr uint64_t EST_BYTES_PER_S = 3u << 19; // 1.5 MiB/s
// Once a scan outgrows its room, room is made for its projected end size plus this step, so the
// store is not asked again on every packet.
constexpr uint64_t ROOM_STEP = 16u << 20;
// Added both to the first estimate and to the projected end size.
constexpr uint64_t PREVIEW_BYTES = 1u << 20;

// Wall-clock time, unlike qor_mono_us; it gives the scan's id and the start and end times in
// meta.json.
int64_t utc_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Fractions of a second are dropped; the text has the form YYYY-MM-DDTHH:MM:SSZ.
std::string iso_utc(int64_t us)
{
	time_t t = static_cast<time_t>(us / 1000000);
	struct tm tm;
	gmtime_r(&t, &tm);
	char buf[40];
	strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
	return buf;
}

// Loops over short writes and retries a write interrupted by a signal; returns 0, or the negative
// errno of the failed write, which callers turn back into text with strerror(-rc).
int write_all(int fd, const void *data, size_t n)
{
	const auto *p = static_cast<const uint8_t *>(data);
	while (n > 0) {
		ssize_t w = ::write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w < 0)
			return -errno;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return 0;
}

// The transition as the recorder needs it: with the configuration and the
// wall-clock time of the moment, taken on the main thread.
struct scan_mark {
	// Set by on_transition and cleared when taken, so a mark is used once; without one, begin_scan
	// and end_scan take the current time instead.
	bool valid = false;
	int64_t utc_us = 0;
	// A copy taken at the transition, so what the scan records does not follow later changes of
	// the configuration.
	qor_config cfg{};
};

struct stream_link {
	const char *name;
	int port;
	tcplink link;
	pkt_reader_ptr reader;
	// The state seen on the last pass; service_link compares against it to log each change once
	// and report a loss once per drop.
	bool connected = false;
};

// A scan being recorded; owned by the intake thread, then by the finisher.
struct scan_rec {
	std::string id, dir;
	qor_config cfg{};
	int64_t start_utc_us = 0, end_utc_us = 0;
	unique_fd points_fd, index_fd;
	std::vector<uint8_t> buf;
	// bytes counts what the scan has put on disk so far (point records, JPEG frames and index
	// lines); reserved is the room last secured in the store for it to grow into.
	uint64_t points = 0, segments = 0, bytes = 0, reserved = 0;
	uint32_t frames = 0, camera_losses = 0;
	// Once set it stays set; incomplete_why keeps the first reason given.
	bool incomplete = false;
	std::string incomplete_why, end_msg;
};

} // namespace

struct recorder {
	recorder_opts opts;
	std::string store;
	scanstore_limits lim{};
	control_ctx *ctx = nullptr;
	// Carries the transitions from the main thread to the intake thread, which pops them each
	// pass.
	ctrlevq evq;
	struct {
		recorder_tap_fn fn;
		void *arg;
	} taps[RECORDER_MAX_TAPS]{};
	int n_taps = 0;

	std::mutex mu; // guards marks and the status below
	scan_mark start_mark, end_mark;
	recorder_status status;

	// Set by recorder_stop; the intake loop checks it on each pass.
	std::atomic<bool> stop{false};
	std::thread intake;
	// Finishes one scan at a time; end_scan joins it before starting the next.
	std::thread finisher;
	bool started = false;

	stream_link pts{"point", 0, {}, nullptr};
	stream_link img{"camera", 0, {}, nullptr};
	// Null while no scan is recorded; touched only by the intake thread until end_scan hands it to
	// the finisher.
	std::unique_ptr<scan_rec> scan;
};

namespace {

// A null msg leaves the last message in place; an empty one clears it.
void set_status(recorder *r, bool recording, const std::string &id, const std::string *msg)
{
	std::lock_guard<std::mutex> g(r->mu);
	r->status.recording = recording;
	r->status.scan_id = id;
	if (msg)
		r->status.msg = *msg;
}

// Main thread, inside the transition.
void on_transition(void *arg, const ctrlstate_event *ev)
{
	auto *r = static_cast<recorder *>(arg);
	bool enter = ev->new_state == STATE_SCAN && ev->old_state != STATE_SCAN;
	bool leave = ev->old_state == STATE_SCAN && ev->new_state != STATE_SCAN;
	// The mark is stored before the event is queued, so the intake thread finds it when it pops
	// the event; the configuration is copied here because ctx belongs to the main thread.
	if (enter || leave) {
		std::lock_guard<std::mutex> g(r->mu);
		scan_mark &m = enter ? r->start_mark : r->end_mark;
		m.valid = true;
		m.utc_us = utc_us();
		m.cfg = *r->ctx->config;
	}
	ctrlevq_listener(&r->evq, ev);
}

// A backward or over-full range counts as 360°, and no speed as 360 s. Example: 0° to 180° at 10
// °/s is 18 s, 18 × 1.5 MiB = 27 MiB, plus the 1 MiB preview gives 28 MiB.
uint64_t estimate_bytes(const qor_config &cfg)
{
	double range = cfg.control.scan_stop_angle - cfg.control.scan_start_angle;
	if (range < 0 || range > 360.0)
		range = 360.0;
	double secs = cfg.control.scan_speed > 0 ? range / cfg.control.scan_speed : 360.0;
	return static_cast<uint64_t>(secs * static_cast<double>(EST_BYTES_PER_S)) + PREVIEW_BYTES;
}

// What the scan will take at its end if it stopped now.
uint64_t bytes_at_end(const scan_rec &s)
{
	// s.bytes minus the point records is what the frames and index lines take; each point counts
	// for both its record and its PLY vertex, since points.bin remains while the products are
	// made.
	return s.points * POINT_BYTES_AT_END + (s.bytes - s.points * POINT_RECORD) + PREVIEW_BYTES;
}

// After this r->scan is null, so callers must return at once and not use a reference to the scan
// they held.
void drop_scan(recorder *r, const std::string &why)
{
	std::string msg = "scan " + r->scan->id + " not recorded: " + why;
	fprintf(stderr, "recorder: %s\n", msg.c_str());
	(void)scanstore_remove_dir(r->scan->dir);
	r->scan.reset();
	set_status(r, false, "", &msg);
}

// Makes room for the scan to grow to `need` bytes; drops the recording when
// the store cannot take it.
bool reserve(recorder *r, uint64_t need)
{
	scan_rec &s = *r->scan;
	std::vector<std::string> deleted;
	std::string err;
	// s.bytes tells the store what the scan already occupies; the store may delete the oldest
	// scans to make room, and each one is logged.
	int rc = scanstore_make_room(r->store, need, s.bytes, r->lim, &deleted, &err);
	for (const auto &id : deleted)
		printf("recorder: oldest scan %s deleted to make room\n", id.c_str());
	if (rc != 0) {
		drop_scan(r, err);
		return false;
	}
	s.reserved = need;
	return true;
}

// The buffer is emptied even when the write fails, and the scan is then dropped.
bool flush_points(recorder *r)
{
	scan_rec &s = *r->scan;
	if (s.buf.empty())
		return true;
	int rc = write_all(s.points_fd.get(), s.buf.data(), s.buf.size());
	s.buf.clear();
	if (rc != 0) {
		drop_scan(r, std::string("points.bin write failed, ") + strerror(-rc));
		return false;
	}
	return true;
}

void begin_scan(recorder *r)
{
	scan_mark m;
	{
		std::lock_guard<std::mutex> g(r->mu);
		// The mark is taken and cleared together, so a later scan cannot reuse it.
		m = r->start_mark;
		r->start_mark.valid = false;
	}
	if (!m.valid) // cannot happen: the mark is set before the event is queued
		m.utc_us = utc_us();
	auto s = std::make_unique<scan_rec>();
	s->id = scanstore_make_id(m.utc_us / 1000000);
	s->cfg = m.cfg;
	s->start_utc_us = m.utc_us;
	std::string err;
	// On failure no scan exists and the status shows why; the packets of this scan are then
	// ignored.
	if (scanstore_begin(r->store, s->id, &s->dir, &err) != 0) {
		std::string msg = "scan " + s->id + " not recorded: " + err;
		fprintf(stderr, "recorder: %s\n", msg.c_str());
		set_status(r, false, "", &msg);
		return;
	}
	r->scan = std::move(s);
	scan_rec &sc = *r->scan;
	sc.points_fd.reset(::open((sc.dir + "/points.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
	sc.index_fd.reset(
		::open((sc.dir + "/frames/index.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
	if (!sc.points_fd.valid() || !sc.index_fd.valid()) {
		drop_scan(r, std::string("cannot create its files, ") + strerror(errno));
		return;
	}
	// First room for the whole scan by estimate; a failure has already dropped the scan.
	if (!reserve(r, estimate_bytes(sc.cfg)))
		return;
	sc.buf.reserve(POINT_BUFFER);
	// A scan begun without the point stream can never be whole, so it is marked incomplete from
	// the start.
	if (!r->pts.connected) {
		sc.incomplete = true;
		sc.incomplete_why = "point stream not connected at the start";
		fprintf(stderr, "recorder: scan %s starts without the point stream, marked incomplete\n", sc.id.c_str());
	}
	if (!r->img.connected)
		fprintf(stderr, "recorder: scan %s starts without the camera stream\n", sc.id.c_str());
	printf("recorder: recording scan %s into %s\n", sc.id.c_str(), sc.dir.c_str());
	// An empty message clears one left by a previous scan.
	std::string none;
	set_status(r, true, sc.id, &none);
}

// fo is null when the products failed; its counts are then written as 0 and finish_err says why.
void add_meta(cJSON *o, const scan_rec &s, const recorder_finish_out *fo, const std::string &finish_err)
{
	const qor_config &c = s.cfg;
	cJSON_AddStringToObject(o, "id", s.id.c_str());
	cJSON_AddStringToObject(o, "start_utc", iso_utc(s.start_utc_us).c_str());
	cJSON_AddStringToObject(o, "end_utc", iso_utc(s.end_utc_us).c_str());
	cJSON_AddNumberToObject(o, "duration_s", static_cast<double>(s.end_utc_us - s.start_utc_us) / 1e6);
	cJSON_AddNumberToObject(o, "scan_start_angle", c.control.scan_start_angle);
	cJSON_AddNumberToObject(o, "scan_stop_angle", c.control.scan_stop_angle);
	cJSON_AddNumberToObject(o, "scan_speed", c.control.scan_speed);
	cJSON_AddNumberToObject(o, "points", static_cast<double>(s.points));
	cJSON_AddNumberToObject(o, "coloured", fo ? static_cast<double>(fo->coloured) : 0.0);
	cJSON_AddNumberToObject(o, "segments", static_cast<double>(s.segments));
	cJSON_AddNumberToObject(o, "frames", s.frames);
	cJSON_AddNumberToObject(o, "frames_used", fo ? fo->frames_used : 0);
	cJSON_AddNumberToObject(o, "frames_bad", fo ? fo->frames_bad : 0);
	cJSON_AddNumberToObject(o, "camera_stream_losses", s.camera_losses);
	cJSON_AddBoolToObject(o, "incomplete", s.incomplete);
	cJSON_AddStringToObject(o, "incomplete_reason", s.incomplete_why.c_str());
	cJSON_AddStringToObject(o, "end", s.end_msg.c_str());
	cJSON_AddStringToObject(o, "product_error", finish_err.c_str());
	cJSON_AddStringToObject(o, "software_version", qor_version());
	cJSON *cal = cJSON_AddObjectToObject(o, "calibration");
	cJSON_AddNumberToObject(cal, "lidar_offset_hori", c.lidar.p_offset_hori);
	cJSON_AddNumberToObject(cal, "lidar_offset_vert", c.lidar.p_offset_vert);
	cJSON_AddItemToObject(cal, "lidar_rot", cJSON_CreateDoubleArray(c.lidar.p_rot, 9));
	cJSON_AddItemToObject(cal, "valid_zone", cJSON_CreateDoubleArray(c.lidar.valid_zone, 2));
	cJSON_AddItemToObject(cal, "b2w_rot", cJSON_CreateDoubleArray(c.calculate.b2w_rot, 9));
	cJSON_AddItemToObject(cal, "b2w_offset", cJSON_CreateDoubleArray(c.calculate.b2w_offset, 3));
	cJSON_AddNumberToObject(cal, "camera_width", c.camera.width);
	cJSON_AddNumberToObject(cal, "camera_height", c.camera.height);
	// The mounting the colours were taken with: yaw, pitch, x, y, z, hfov.
	scanprod_camera cam = scanprod_camera_from_config(c);
	const double mount[6] = {cam.yaw_deg, cam.pitch_deg, cam.x_m, cam.y_m, cam.z_m, cam.hfov_deg};
	cJSON_AddItemToObject(cal, "camera_mount", cJSON_CreateDoubleArray(mount, 6));
}

// Pretty-printed with a final newline; returns 0 or a negative errno.
int write_meta(const scan_rec &s, const recorder_finish_out *fo, const std::string &finish_err)
{
	std::unique_ptr<cJSON, void (*)(cJSON *)> o(cJSON_CreateObject(), cJSON_Delete);
	if (!o)
		return -ENOMEM;
	add_meta(o.get(), s, fo, finish_err);
	char *text = cJSON_Print(o.get());
	if (!text)
		return -ENOMEM;
	std::string t = std::string(text) + "\n";
	cJSON_free(text);
	unique_fd fd(::open((s.dir + "/meta.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
	if (!fd.valid())
		return -errno;
	return write_all(fd.get(), t.data(), t.size());
}

// Finishing thread: products, meta.json, then the commit into the store.
void finish_scan(recorder *r, std::unique_ptr<scan_rec> s)
{
	int64_t t0 = qor_mono_us();
	recorder_finish_out fo{};
	std::string ferr;
	// Without a finish hook rc is 0 and points.bin stays, as it does when the products fail.
	int rc = r->opts.finish ? r->opts.finish(r->opts.finish_arg, s->dir.c_str(), s->cfg, &fo, &ferr) : 0;
	if (rc != 0)
		fprintf(stderr, "recorder: scan %s products failed, %s; its points and frames are kept\n",
			s->id.c_str(), ferr.c_str());
	else if (r->opts.finish)
		(void)::unlink((s->dir + "/points.bin").c_str()); // scan.ply holds every point now
	std::string err;
	// meta.json is written even after failed products, so the kept points and frames are still
	// described.
	rc = write_meta(*s, rc == 0 ? &fo : nullptr, ferr);
	if (rc != 0)
		err = std::string("meta.json write failed, ") + strerror(-rc);
	std::string final_id;
	// The commit follows meta.json and may give the scan a different final id.
	if (rc == 0)
		rc = scanstore_commit(r->store, s->dir, s->id, &final_id, &err);
	// A scan that cannot be written or committed is removed entirely.
	if (rc != 0) {
		std::string msg = "scan " + s->id + " not recorded: " + err;
		fprintf(stderr, "recorder: %s\n", msg.c_str());
		(void)scanstore_remove_dir(s->dir);
		set_status(r, false, "", &msg);
		return;
	}
	printf("recorder: scan %s stored, %" PRIu64 " points, %" PRIu64 " coloured, %" PRIu32
	       " frames%s, finished in %.1f s\n",
	       final_id.c_str(), s->points, fo.coloured, s->frames, s->incomplete ? ", incomplete" : "",
	       static_cast<double>(qor_mono_us() - t0) / 1e6);
	// An empty message for a complete scan clears the status message.
	std::string msg = s->incomplete ? "scan " + final_id + " is incomplete: " + s->incomplete_why : "";
	set_status(r, false, "", &msg);
}

void end_scan(recorder *r, const std::string &end_msg)
{
	scan_mark m;
	{
		std::lock_guard<std::mutex> g(r->mu);
		// The end mark is taken even with no scan, so it cannot date a later one.
		m = r->end_mark;
		r->end_mark.valid = false;
	}
	if (!r->scan)
		return;
	// A failed flush has dropped the scan, so there is nothing to finish.
	if (!flush_points(r))
		return;
	std::unique_ptr<scan_rec> s = std::move(r->scan);
	s->end_utc_us = m.valid ? m.utc_us : utc_us();
	s->end_msg = end_msg;
	// The files are closed before the finisher reads the directory.
	s->points_fd.reset();
	s->index_fd.reset();
	printf("recorder: scan %s ended (%s), %" PRIu64 " points, %" PRIu32 " frames\n", s->id.c_str(),
	       end_msg.c_str(), s->points, s->frames);
	{
		std::lock_guard<std::mutex> g(r->mu);
		r->status.recording = false;
		// scan_id keeps the ended scan's id while it is being finished; finish_scan clears it.
		r->status.scan_id = s->id;
	}
	// One scan is finished at a time; a scan ending while the previous one is
	// still being finished waits for it here.
	if (r->finisher.joinable())
		r->finisher.join();
	r->finisher = std::thread(finish_scan, r, std::move(s));
}

void on_points(recorder *r, const uint8_t *p, uint32_t n)
{
	pts_hdr h;
	if (!r->scan || pkt_pts_decode(p, n, &h) != 0)
		return;
	scan_rec &s = *r->scan;
	// A segment counts even when all its points are empty.
	s.segments++;
	for (size_t i = 0; i < h.count; i++) {
		pts_point pt;
		// A point that does not decode ends the segment; the points before it are kept.
		if (pkt_pts_point_at(p, n, i, &pt) != 0)
			break;
		// No return or outside the zone: nothing to keep.
		if (pt.x == 0 && pt.y == 0 && pt.z == 0)
			continue;
		size_t at = s.buf.size();
		s.buf.resize(at + POINT_RECORD);
		scanprod_point_encode({pt.x, pt.y, pt.z, pt.attr, h.arcsec}, s.buf.data() + at);
		s.points++;
		s.bytes += POINT_RECORD;
		// A failed flush has dropped the scan, whose reference s is then dangling, hence the
		// return.
		if (s.buf.size() + POINT_RECORD > POINT_BUFFER && !flush_points(r))
			return;
	}
}

void on_frame(recorder *r, const uint8_t *p, uint32_t n)
{
	img_hdr h;
	const uint8_t *jpeg = nullptr;
	if (!r->scan || pkt_img_decode(p, n, &h, &jpeg) != 0)
		return;
	scan_rec &s = *r->scan;
	char name[32];
	// Frames are numbered from 1 in six digits, such as 000001.jpg.
	snprintf(name, sizeof(name), "%06" PRIu32 ".jpg", s.frames + 1);
	unique_fd fd(::open((s.dir + "/frames/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
	int rc = fd.valid() ? write_all(fd.get(), jpeg, h.size) : -errno;
	char line[96];
	int len = snprintf(line, sizeof(line), "%s %u %" PRId32 " %" PRIu64 "\n", name, h.match_state, h.arcsec,
			   h.ts_us);
	// The index line is written only after its JPEG, so every line names a whole file.
	if (rc == 0)
		rc = write_all(s.index_fd.get(), line, static_cast<size_t>(len));
	if (rc != 0) {
		drop_scan(r, std::string("camera frame write failed, ") + strerror(-rc));
		return;
	}
	s.frames++;
	s.bytes += h.size + static_cast<uint64_t>(len);
}

void on_packet(recorder *r, const pkt_event &ev)
{
	// The taps see every packet, between scans too, before the recorder looks at it.
	for (int i = 0; i < r->n_taps; i++)
		r->taps[i].fn(r->taps[i].arg, ev.hdr, ev.payload, ev.payload_len);
	if (ev.hdr.msg == PKT_MSG_PTS)
		on_points(r, ev.payload, ev.payload_len);
	else if (ev.hdr.msg == PKT_MSG_IMG)
		on_frame(r, ev.payload, ev.payload_len);
	// The scan grows beyond its room: make more, or stop recording it.
	if (r->scan && bytes_at_end(*r->scan) > r->scan->reserved)
		(void)reserve(r, bytes_at_end(*r->scan) + ROOM_STEP);
}

void lost(recorder *r, stream_link *l)
{
	if (!r->scan)
		return;
	scan_rec &s = *r->scan;
	// A lost point stream leaves a gap in the points; a lost camera stream only leaves part of the
	// scan uncoloured, so it is counted, not marked.
	if (l == &r->pts) {
		fprintf(stderr, "recorder: point stream lost during scan %s, marked incomplete\n", s.id.c_str());
		if (!s.incomplete)
			s.incomplete_why = "point stream lost during the scan";
		s.incomplete = true;
	} else {
		// The points stay whole; only the colour of the part turned
		// meanwhile is missing.
		fprintf(stderr, "recorder: camera stream lost during scan %s\n", s.id.c_str());
		s.camera_losses++;
	}
}

void service_link(recorder *r, stream_link *l)
{
	bool closed = false;
	(void)tcplink_step(&l->link, tcplink_now(), &LINK_OPTS, &closed);
	if (closed) {
		if (!pkt_client_empty(&l->reader))
			fprintf(stderr, "recorder: failed to empty the %s receive buffer, out of memory\n", l->name);
	}
	// A receive error closes the link here, so the change below reports it in this same pass.
	if (l->link.state == LINK_CONNECTED && !pkt_client_receive(&l->link, l->reader.get()))
		l->link.state = LINK_CLOSED;
	bool now = l->link.state == LINK_CONNECTED;
	if (now != l->connected) {
		printf("recorder: %s stream %s\n", l->name, now ? "connected" : "disconnected");
		if (!now)
			lost(r, l);
		l->connected = now;
	}
	pkt_event ev;
	// Only packet events go on; other reader events are skipped.
	while (pkt_reader_next(l->reader.get(), &ev))
		if (ev.type == PKT_EV_PACKET)
			on_packet(r, ev);
}

void intake_main(recorder *r)
{
	while (!r->stop.load()) {
		struct pollfd fds[2];
		int n = 0;
		for (stream_link *l : {&r->pts, &r->img})
			if (l->link.state == LINK_CONNECTED)
				fds[n++] = {l->link.fd, POLLIN, 0};
		if (n > 0)
			(void)poll(fds, static_cast<nfds_t>(n), POLL_MS);
		else
			qor_sleep_us(POLL_MS * 1000);

		// A scan begins before the bytes that wait in the sockets are read,
		// and ends after them: what arrived while the state was SCAN belongs
		// to the scan, though we learn of the transition a little later.
		ctrlstate_event ev;
		bool end_pending = false;
		std::string end_msg;
		// All waiting transitions are taken at once. When an end and a new start both wait, the
		// old scan ends first and the bytes still in the sockets go to the new one.
		while (ctrlevq_pop(&r->evq, &ev, 0)) {
			if (ev.new_state == STATE_SCAN && ev.old_state != STATE_SCAN) {
				if (end_pending)
					end_scan(r, end_msg);
				end_pending = false;
				// A start with no end before it keeps the scan already open.
				if (!r->scan)
					begin_scan(r);
			} else if (ev.old_state == STATE_SCAN && ev.new_state != STATE_SCAN) {
				end_pending = true;
				end_msg = ev.msg;
			}
		}
		service_link(r, &r->pts);
		service_link(r, &r->img);
		// The end comes after the sockets were read, so their last bytes still belong to the
		// ending scan.
		if (end_pending)
			end_scan(r, end_msg);
	}
	// A scan cut off by stopping is still finished and stored, marked incomplete.
	if (r->scan) {
		r->scan->incomplete = true;
		r->scan->incomplete_why = "the program stopped during the scan";
		end_scan(r, "stopped");
	}
	// Waits for the last finish, so no thread uses the recorder after this returns.
	if (r->finisher.joinable())
		r->finisher.join();
}

// On a failed first connect the link waits, and later tcplink_step calls retry it.
void open_link(stream_link *l, const char *host)
{
	tcplink_init(&l->link, CONNECT_TIMEOUT, IDLE_TIMEOUT, RECONNECT_INTERVAL);
	std::string why;
	// A first connect that fails is retried by the steps.
	if (tcplink_open(&l->link, host, l->port, &LINK_OPTS, &why) != 0)
		l->link.state = LINK_WAIT;
}

} // namespace

// The default finish hook; it copies the counts even when scanprod fails, but finish_scan uses
// them only on success.
int recorder_finish_products(void *, const char *dir, const qor_config &cfg, recorder_finish_out *out,
			     std::string *err)
{
	scanprod_result res{};
	int rc = scanprod_finish(dir, scanprod_camera_from_config(cfg), &res, err);
	out->coloured = res.coloured;
	out->frames_used = res.frames_used;
	out->frames_bad = res.frames_bad;
	return rc;
}

recorder *recorder_create(const qor_config &cfg, const recorder_opts &o, std::string *err)
{
	auto r = std::make_unique<recorder>();
	r->opts = o;
	r->store = cfg.store.path;
	// Megabytes in the configuration, turned into bytes by a shift of 20.
	r->lim.size_bytes = static_cast<uint64_t>(cfg.store.size_mb) << 20;
	r->lim.margin_bytes = static_cast<uint64_t>(cfg.store.margin_mb) << 20;
	// Returns how many unfinished scans it removed, or a negative value with *err set; the
	// unique_ptr frees the recorder on each early return.
	int removed = scanstore_prepare(r->store, err);
	if (removed < 0)
		return nullptr;
	if (removed > 0)
		printf("recorder: removed %d unfinished scan(s) left in %s\n", removed, r->store.c_str());
	r->pts.port = o.pts_port;
	r->img.port = o.img_port;
	r->pts.reader.reset(pkt_reader_create());
	r->img.reader.reset(pkt_reader_create());
	if (!r->pts.reader || !r->img.reader) {
		*err = "out of memory for the stream readers";
		return nullptr;
	}
	return r.release();
}

// The intake thread reads the taps without a lock, so they are added before recorder_start;
// returns -ENOSPC once RECORDER_MAX_TAPS are taken.
int recorder_add_tap(recorder *r, recorder_tap_fn fn, void *arg)
{
	if (r->n_taps >= RECORDER_MAX_TAPS)
		return -ENOSPC;
	r->taps[r->n_taps].fn = fn;
	r->taps[r->n_taps].arg = arg;
	r->n_taps++;
	return 0;
}

// The listener is registered before the links open and the thread starts last; a second call gives
// -EALREADY.
int recorder_start(recorder *r, control_ctx *ctx)
{
	if (r->started)
		return -EALREADY;
	r->ctx = ctx;
	int rc = ctrlstate_listen(ctx, on_transition, r);
	if (rc != 0)
		return rc;
	open_link(&r->pts, r->opts.host);
	open_link(&r->img, r->opts.host);
	r->intake = std::thread(intake_main, r);
	r->started = true;
	return 0;
}

// Null is accepted. The listener goes first, so no new marks or events arrive; joining intake ends
// a scan in progress and waits for its finishing before the links close.
void recorder_stop(recorder *r)
{
	if (!r || !r->started)
		return;
	ctrlstate_unlisten(r->ctx, on_transition, r);
	r->stop = true;
	if (r->intake.joinable())
		r->intake.join();
	tcplink_close(&r->pts.link);
	tcplink_close(&r->img.link);
	r->started = false;
}

void recorder_destroy(recorder *r)
{
	recorder_stop(r);
	delete r;
}

// Returns a copy taken under the lock, so it may be called from any thread.
recorder_status recorder_get_status(recorder *r)
{
	std::lock_guard<std::mutex> g(r->mu);
	return r->status;
}

std::string recorder_store(const recorder *r)
{
	return r->store;
}
