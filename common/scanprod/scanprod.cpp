// The finishing step of a recorded scan: points.bin and frames/ in, the
// coloured scan.ply and preview.png out.
#include "scanprod/scanprod.h"

#include "base/byteio.h"
#include "base/unique_fd.h"
#include "config/qor_config.h"
#include "scanprod/plyio.h"
#include "scanprod/scancolour.h"
#include "scanprod/scanimg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stb_image_write.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string_view>

namespace {

// The preview draws at most this many points, whatever the scan's size.
constexpr size_t PREVIEW_SAMPLE = 200000;
// index.txt has one short line per frame; at 30 frames a second a day is far
// below these.
constexpr size_t INDEX_MAX_BYTES = 16u * 1024 * 1024;
// Lines beyond this count are not read at all, and the count also keeps r.frames well inside its
// 32-bit field.
constexpr size_t INDEX_MAX_FRAMES = 1000000;
constexpr int MATCH_HEAD_ANGLE = 2; // the frame carries a valid head angle
constexpr size_t READ_RECORDS = 4096;

int fail(std::string *err, int rc, const std::string &text)
{
	if (err)
		*err = text;
	return rc;
}

std::string errtext(int neg)
{
	// Takes the negative code these helpers return, so -ENOENT gives the text for ENOENT.
	return std::strerror(-neg);
}

int write_all(int fd, const uint8_t *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		p += w;
		// write may take only part of the buffer; the loop resumes after the bytes it took until
		// all n are out.
		n -= static_cast<size_t>(w);
	}
	return 0;
}

// Reads a whole regular file of at most `max` bytes.
int read_file(const std::string &path, size_t max, std::vector<uint8_t> *out)
{
	out->clear();
	unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd.valid())
		return -errno;
	struct stat st;
	if (fstat(fd.get(), &st) != 0)
		return -errno;
	if (!S_ISREG(st.st_mode))
		return -EINVAL;
	// The size is checked before the buffer is sized, so an oversized file never allocates its
	// full length.
	if (static_cast<uint64_t>(st.st_size) > max)
		return -EFBIG;
	out->resize(static_cast<size_t>(st.st_size));
	size_t got = 0;
	while (got < out->size()) {
		ssize_t n = read(fd.get(), out->data() + got, out->size() - got);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		if (n == 0)
			break; // shrank meanwhile: what is there is all there is
		got += static_cast<size_t>(n);
	}
	out->resize(got);
	return 0;
}

// An output file written beside its final name and renamed into place once
// complete and synced; dropped unless committed.
class out_file {
public:
	int open_at(const std::string &path)
	{
		final_ = path;
		tmp_ = path + ".part";
		// O_TRUNC clears any .part left behind by an earlier run that never committed.
		fd_.reset(open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
		return fd_.valid() ? 0 : -errno;
	}
	int put(const uint8_t *p, size_t n)
	{
		// When n exceeds BUF the sum always exceeds BUF, so a non-empty buffer is flushed before
		// the direct write below and the bytes keep their order.
		if (buf_.size() + n > BUF && !buf_.empty()) {
			int rc = flush();
			if (rc < 0)
				return rc;
		}
		if (n > BUF)
			return write_all(fd_.get(), p, n);
		buf_.insert(buf_.end(), p, p + n);
		return 0;
	}
	int commit()
	{
		int rc = flush();
		// Data reaches the disk before the rename, so the final name never points at a file whose
		// contents were lost.
		if (rc == 0 && fsync(fd_.get()) != 0)
			rc = -errno;
		if (rc == 0 && close(fd_.release()) != 0)
			rc = -errno;
		if (rc == 0 && rename(tmp_.c_str(), final_.c_str()) != 0)
			rc = -errno;
		// An empty tmp_ tells the destructor the file now lives under its final name; after any
		// failed step tmp_ stays set and the destructor removes the .part.
		if (rc == 0)
			tmp_.clear();
		return rc;
	}
	~out_file()
	{
		if (!tmp_.empty()) {
			// The descriptor is closed before the partial file is unlinked.
			fd_.reset();
			(void)unlink(tmp_.c_str());
		}
	}

private:
	static constexpr size_t BUF = 256 * 1024;
	int flush()
	{
		int rc = write_all(fd_.get(), buf_.data(), buf_.size());
		buf_.clear();
		return rc;
	}
	unique_fd fd_;
	std::string final_, tmp_;
	std::vector<uint8_t> buf_;
};

// A frame's file name as the recorder writes it: no directory part, nothing
// hidden, so that index.txt cannot point outside frames/.
bool safe_name(std::string_view s)
{
	// The 64-character limit matches the %64s read in parse_index_line; a leading dot excludes "."
	// and "..", and '/' is not in the allowed set.
	if (s.empty() || s.size() > 64 || s[0] == '.')
		return false;
	for (char ch : s)
		if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '.' ||
		      ch == '_' || ch == '-'))
			return false;
	return true;
}

struct index_entry {
	std::string name;
	int match_state;
	int32_t arcsec;
};

// One line "<name> <match_state> <arcsec> <ts_us>"; false when malformed.
bool parse_index_line(const std::string &line, index_entry *e)
{
	char name[65];
	long long ms = 0, arcsec = 0;
	unsigned long long ts = 0;
	int end = 0;
	if (std::sscanf(line.c_str(), "%64s %lld %lld %llu%n", name, &ms, &arcsec, &ts, &end) != 4)
		return false;
	// %n records where the fourth field ended; anything after it other than spaces, tabs or a
	// carriage return makes the line malformed.
	if (line.find_first_not_of(" \t\r", static_cast<size_t>(end)) != std::string::npos)
		return false;
	// Both numbers are read as long long and range-checked before the casts to 32 bits, so no
	// out-of-range value wraps.
	if (!safe_name(name) || ms < INT32_MIN || ms > INT32_MAX || arcsec < INT32_MIN || arcsec > INT32_MAX)
		return false;
	*e = index_entry{name, static_cast<int>(ms), static_cast<int32_t>(arcsec)};
	return true;
}

// Xorshift: a fixed sequence, so that the same scan gives the same preview.
struct sampler {
	// Any nonzero start works; a zero state would stay zero under these shifts.
	uint64_t s = 0x9E3779B97F4A7C15ull;
	uint64_t next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return s;
	}
};

void png_sink(void *ctx, void *data, int size)
{
	auto *out = static_cast<std::vector<uint8_t> *>(ctx);
	auto *p = static_cast<uint8_t *>(data);
	// stb may call this several times per image, so each chunk is appended.
	out->insert(out->end(), p, p + size);
}

int write_preview(const std::string &path, const std::vector<scan_point> &sample, uint64_t total, std::string *err)
{
	scanimg_opts opts;
	opts.colour = SCANIMG_BY_CAMERA;
	opts.total_points = total;
	rgb_image img;
	scanimg_render(sample, opts, &img);
	std::vector<uint8_t> png;
	// Three bytes per pixel, so a row is w * 3 bytes with no padding.
	if (!stbi_write_png_to_func(png_sink, &png, img.w, img.h, 3, img.px.data(), img.w * 3) || png.empty())
		return fail(err, -ENOMEM, "preview: PNG encoding failed");
	out_file f;
	int rc = f.open_at(path);
	if (rc == 0)
		rc = f.put(png.data(), png.size());
	if (rc == 0)
		rc = f.commit();
	if (rc < 0)
		return fail(err, rc, "preview: cannot write " + path + ": " + errtext(rc));
	return 0;
}

} // namespace

void scanprod_point_encode(const scanprod_point &p, uint8_t out[SCANPROD_POINT_SIZE])
{
	le_puti32(out, p.x_mm);
	le_puti32(out + 4, p.y_mm);
	le_puti32(out + 8, p.z_mm);
	le_put32(out + 12, p.attr);
	le_puti32(out + 16, p.head_arcsec);
}

void scanprod_point_decode(const uint8_t in[SCANPROD_POINT_SIZE], scanprod_point *p)
{
	p->x_mm = le_geti32(in);
	p->y_mm = le_geti32(in + 4);
	p->z_mm = le_geti32(in + 8);
	p->attr = le_get32(in + 12);
	p->head_arcsec = le_geti32(in + 16);
}

scanprod_camera scanprod_camera_from_config(const qor_config &cfg)
{
	// The order follows scanprod_camera: yaw, pitch, x, y, z, hfov.
	return scanprod_camera{cfg.camera.mount_yaw, cfg.camera.mount_pitch, cfg.camera.mount_x,
			       cfg.camera.mount_y,   cfg.camera.mount_z,	  cfg.camera.hfov};
}

int scanprod_finish(const char *dir, const scanprod_camera &cam, scanprod_result *res, std::string *err)
{
	// *res is zeroed first, so a failed call leaves zeros rather than stale counts.
	scanprod_result r{};
	if (res)
		*res = r;
	const std::string d = dir ? dir : "";
	if (d.empty())
		return fail(err, -EINVAL, "no scan directory given");

	unique_fd pts(open((d + "/points.bin").c_str(), O_RDONLY | O_CLOEXEC));
	if (!pts.valid())
		return fail(err, -errno, "cannot open " + d + "/points.bin: " + std::strerror(errno));
	struct stat st;
	if (fstat(pts.get(), &st) != 0)
		return fail(err, -errno, "cannot stat " + d + "/points.bin: " + std::strerror(errno));
	// A record cut short by a crash of the writer is not a point.
	const uint64_t count = static_cast<uint64_t>(st.st_size) / SCANPROD_POINT_SIZE;

	// Frames: a missing index means the camera gave nothing, not an error.
	std::vector<scancolour_frame> frames;
	std::vector<std::string> names;
	std::vector<uint8_t> index;
	int rc = read_file(d + "/frames/index.txt", INDEX_MAX_BYTES, &index);
	// ENOENT leaves index empty, so the loop below does not run and the frame list stays empty.
	if (rc < 0 && rc != -ENOENT)
		return fail(err, rc, "cannot read " + d + "/frames/index.txt: " + errtext(rc));
	std::string_view text(reinterpret_cast<const char *>(index.data()), index.size());
	while (!text.empty() && r.frames < INDEX_MAX_FRAMES) {
		size_t nl = text.find('\n');
		std::string line(text.substr(0, nl));
		text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
		// Blank lines are not counted as frames; malformed lines are counted both as frames and as
		// bad.
		if (line.find_first_not_of(" \t\r") == std::string::npos)
			continue;
		r.frames++;
		index_entry e;
		if (!parse_index_line(line, &e)) {
			r.frames_bad++;
			continue;
		}
		// Frames without a valid head angle count towards r.frames but are never handed to the
		// colouring.
		if (e.match_state != MATCH_HEAD_ANGLE)
			continue;
		// A frame's id is its position in names, which the loader below uses to find the file
		// name; arcsec / 3600 gives degrees, so 324000 arcsec becomes 90.0.
		frames.push_back(scancolour_frame{static_cast<uint32_t>(names.size()), e.arcsec / 3600.0});
		names.push_back(e.name);
	}

	const std::string fdir = d + "/frames/";
	scancolour_ctx col;
	std::string why;
	rc = scancolour_init(
		&col, cam, frames,
		[&](uint32_t id, std::vector<uint8_t> *bytes) {
			return read_file(fdir + names[id], JPEGDEC_MAX_FILE, bytes);
		},
		&why);
	// scancolour_init fills why with its own failure text.
	if (rc < 0)
		return fail(err, rc, why);

	out_file ply;
	const std::string ply_path = d + "/scan.ply";
	rc = ply.open_at(ply_path);
	// The header states count vertices up front, so the loop must write exactly count records or
	// fail.
	const std::string hdr = plyio_header(count);
	if (rc == 0)
		rc = ply.put(reinterpret_cast<const uint8_t *>(hdr.data()), hdr.size());
	if (rc < 0)
		return fail(err, rc, "cannot write " + ply_path + ": " + errtext(rc));

	std::vector<scan_point> sample;
	sampler rnd;
	std::vector<uint8_t> in(READ_RECORDS * SCANPROD_POINT_SIZE);
	uint8_t vbuf[PLYIO_VERTEX_SIZE];
	uint64_t done = 0;
	while (done < count) {
		size_t want = static_cast<size_t>(std::min<uint64_t>(READ_RECORDS, count - done)) * SCANPROD_POINT_SIZE;
		// pread reads at an explicit offset computed from done, so an interrupted read is simply
		// retried from the same place.
		ssize_t n = pread(pts.get(), in.data(), want, static_cast<off_t>(done * SCANPROD_POINT_SIZE));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return fail(err, -errno, "cannot read " + d + "/points.bin: " + std::strerror(errno));
		// A read shorter than one record means the file is now shorter than count records;
		// continuing would leave the header's vertex count wrong.
		if (static_cast<size_t>(n) < SCANPROD_POINT_SIZE)
			return fail(err, -EIO, d + "/points.bin shrank while it was read");
		size_t recs = static_cast<size_t>(n) / SCANPROD_POINT_SIZE;
		for (size_t i = 0; i < recs; i++) {
			scanprod_point sp;
			scanprod_point_decode(&in[i * SCANPROD_POINT_SIZE], &sp);
			// Millimetres become metres, so 1500 mm gives 1.5.
			const double p[3] = {sp.x_mm / 1000.0, sp.y_mm / 1000.0, sp.z_mm / 1000.0};
			plyio_vertex v{static_cast<float>(p[0]),
				       static_cast<float>(p[1]),
				       static_cast<float>(p[2]),
				       PLYIO_UNCOLOURED_GREY,
				       PLYIO_UNCOLOURED_GREY,
				       PLYIO_UNCOLOURED_GREY,
				       0,
				       sp.attr,
				       static_cast<float>(sp.head_arcsec / 3600.0)};
			uint8_t rgb[3] = {0, 0, 0};
			// When no frame colours the point, it keeps the grey values with coloured 0 and is not
			// counted.
			if (scancolour_point(&col, p, rgb)) {
				v.red = rgb[0];
				v.green = rgb[1];
				v.blue = rgb[2];
				v.coloured = 1;
				r.coloured++;
			}
			plyio_vertex_encode(v, vbuf);
			rc = ply.put(vbuf, sizeof vbuf);
			if (rc < 0)
				return fail(err, rc, "cannot write " + ply_path + ": " + errtext(rc));
			// Reservoir sampling: every point has the same chance to be drawn.
			scan_point sp2{v.x, v.y, v.z, v.attr, {rgb[0], rgb[1], rgb[2]}, v.coloured != 0};
			// seen is the 0-based index of this point in the whole file.
			uint64_t seen = done + i;
			if (sample.size() < PREVIEW_SAMPLE)
				sample.push_back(sp2);
			else if (uint64_t k = rnd.next() % (seen + 1); k < PREVIEW_SAMPLE)
				sample[static_cast<size_t>(k)] = sp2;
		}
		// If pread returned a partial record, its bytes are read again by the next pread, because
		// the offset advances only by whole records.
		done += recs;
	}
	r.points = done;
	// Bad frames found while loading JPEGs are added to the bad index lines already counted.
	r.frames_bad += col.frames_bad;
	r.frames_used = scancolour_frames_used(&col);

	// The preview is written before scan.ply is committed; if the preview fails, the out_file
	// destructor removes scan.ply.part.
	rc = write_preview(d + "/preview.png", sample, done, err);
	if (rc < 0)
		return rc;
	rc = ply.commit();
	if (rc < 0) {
		(void)unlink((d + "/preview.png").c_str());
		return fail(err, rc, "cannot write " + ply_path + ": " + errtext(rc));
	}
	if (res)
		*res = r;
	return 0;
}
