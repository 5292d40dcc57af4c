// scanrender: turns the viewer's point file into a PLY cloud and a PNG picture
// (top view and perspective view) of the scan.
#include "scanprod/scanimg.h"
#include "scanpts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include <stb_image_write.h>

namespace {

const char USAGE[] =
	"usage: scanrender [options] INPUT PLY PNG\n"
	"  INPUT               point lines as the stream viewer writes them (output.txt)\n"
	"  PLY, PNG            files to write: the cloud, and its picture\n"
	"  --ascii             ASCII PLY (default binary little-endian)\n"
	"  --color height|attr colour of the picture (default height)\n"
	"  --size WxH          picture size in pixels (default 1600x800)\n"
	"  --cut-top F         share of the height range left out of the picture (default 0.1)\n"
	"  --help\n";

// Far more than one scan of the station; keeps a wrong input file from
// taking all memory.
constexpr size_t MAX_POINTS = 20000000;

// `ok` latches false at the first short write, and later chunks are then skipped.
struct png_sink {
	FILE *f;
	bool ok;
};

void png_write(void *ctx, void *data, int size)
{
	auto *s = static_cast<png_sink *>(ctx);
	if (s->ok && std::fwrite(data, 1, static_cast<size_t>(size), s->f) != static_cast<size_t>(size))
		s->ok = false;
}

// Writes through a temporary file renamed over `path`, so that a failed run
// never leaves half a file under the real name.
template <typename Fn> int write_file(const std::string &path, Fn body)
{
	// The data goes to `path` plus ".tmp"; the real name is touched only by the rename.
	std::string tmp = path + ".tmp";
	FILE *f = std::fopen(tmp.c_str(), "wbe");
	if (!f) {
		std::fprintf(stderr, "scanrender: cannot create %s: %s\n", tmp.c_str(), std::strerror(errno));
		return -1;
	}
	int rc = body(f);
	// The body's own error wins; a flush or stream error fills `rc` only when the body succeeded,
	// as EIO when errno is 0.
	if (std::fflush(f) != 0 || std::ferror(f))
		rc = rc ? rc : -(errno ? errno : EIO);
	if (std::fclose(f) != 0 && rc == 0)
		rc = -(errno ? errno : EIO);
	// The rename runs only when body, flush and close all succeeded; any failure removes the
	// temporary file and leaves an existing file at `path` as it was.
	if (rc == 0 && std::rename(tmp.c_str(), path.c_str()) != 0)
		rc = -errno;
	if (rc != 0) {
		// `rc` holds a negative errno, so it is negated for strerror.
		std::fprintf(stderr, "scanrender: cannot write %s: %s\n", path.c_str(), std::strerror(-rc));
		(void)::unlink(tmp.c_str());
		return -1;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	static const option longopts[] = {
		{"ascii", no_argument, nullptr, 'a'},     {"color", required_argument, nullptr, 'c'},
		{"size", required_argument, nullptr, 's'}, {"cut-top", required_argument, nullptr, 't'},
		{"help", no_argument, nullptr, 'h'},      {nullptr, 0, nullptr, 0},
	};
	scanpts_ply_format fmt = SCANPTS_PLY_BINARY;
	scanimg_opts opts;
	// getopt's own messages are silenced and the empty short-option string accepts only long
	// options; the default branch reports unknown ones itself.
	opterr = 0;
	int c;
	while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
		bool ok = true;
		switch (c) {
		case 'a':
			fmt = SCANPTS_PLY_ASCII;
			break;
		case 'c':
			if (std::strcmp(optarg, "height") == 0)
				opts.colour = SCANIMG_BY_HEIGHT;
			else if (std::strcmp(optarg, "attr") == 0)
				opts.colour = SCANIMG_BY_ATTR;
			else
				ok = false;
			break;
		case 's': {
			char tail = 0;
			// The trailing %c refuses extra text: "800x600" scans 2 fields and passes, "800x600x"
			// scans 3 and fails; each side must lie in 64..8192.
			ok = std::sscanf(optarg, "%dx%d%c", &opts.width, &opts.height, &tail) == 2 && opts.width >= 64 &&
			     opts.height >= 64 && opts.width <= 8192 && opts.height <= 8192;
			break;
		}
		case 't': {
			char *end = nullptr;
			opts.cut_top = std::strtod(optarg, &end);
			// The whole argument must be a number in [0, 1): "0.1" passes, while "0.1x" and "1"
			// fail.
			ok = end != optarg && *end == 0 && opts.cut_top >= 0.0 && opts.cut_top < 1.0;
			break;
		}
		case 'h':
			std::fputs(USAGE, stdout);
			return 0;
		default:
			std::fprintf(stderr, "scanrender: unknown or incomplete option '%s'\n%s", argv[optind - 1], USAGE);
			return 2;
		}
		if (!ok) {
			const option *o = longopts;
			// Finds the long option whose value is `c`, so the message names the option that
			// carried the bad value.
			while (o->name && o->val != c)
				o++;
			std::fprintf(stderr, "scanrender: bad value '%s' for --%s\n%s", optarg, o->name, USAGE);
			return 2;
		}
	}
	// Exactly three operands must remain after the options.
	if (argc - optind != 3) {
		std::fprintf(stderr, "scanrender: expected INPUT PLY PNG\n%s", USAGE);
		return 2;
	}
	const char *in_path = argv[optind];
	const std::string ply_path = argv[optind + 1];
	const std::string png_path = argv[optind + 2];

	FILE *in = std::fopen(in_path, "re");
	if (!in) {
		std::fprintf(stderr, "scanrender: cannot open %s: %s\n", in_path, std::strerror(errno));
		return 1;
	}
	std::vector<scan_point> pts;
	scanpts_stats st;
	int rc = scanpts_read(in, MAX_POINTS, &pts, &st);
	std::fclose(in);
	// `rc` is a negative errno from the read.
	if (rc < 0) {
		std::fprintf(stderr, "scanrender: cannot read %s: %s\n", in_path, std::strerror(-rc));
		return 1;
	}
	if (st.bad)
		std::fprintf(stderr, "scanrender: %s: %zu malformed lines skipped, the first is line %zu\n", in_path, st.bad,
			     st.first_bad);
	if (st.over_limit)
		std::fprintf(stderr, "scanrender: %s: only the first %zu points kept, %zu more left out\n", in_path,
			     MAX_POINTS, st.over_limit);
	// An input without points is only reported; both files are still written.
	if (pts.empty())
		std::fprintf(stderr, "scanrender: %s holds no measured point\n", in_path);

	// The PLY file is written first, and its failure ends the run before the picture is rendered.
	if (write_file(ply_path, [&](FILE *f) { return scanpts_write_ply(f, pts, fmt); }) < 0)
		return 1;
	rgb_image img;
	scanimg_render(pts, opts, &img);
	if (write_file(png_path, [&](FILE *f) {
		    png_sink sink{f, true};
		    // A zero return from the PNG writer is reported as ENOMEM; rows are `img.w * 3` bytes
		    // apart, three bytes per pixel.
		    if (!stbi_write_png_to_func(png_write, &sink, img.w, img.h, 3, img.px.data(), img.w * 3))
			    return -ENOMEM;
		    // A short write caught by the sink reports errno, or EIO when errno is 0.
		    return sink.ok ? 0 : -(errno ? errno : EIO);
	    }) < 0)
		return 1;

	scanimg_bounds b = scanimg_bounds_of(pts);
	// `st.points` counts only kept points; those beyond MAX_POINTS were reported as left out
	// above.
	std::printf("scanrender: %zu points (%zu lines, %zu without return, %zu malformed)\n", st.points, st.lines,
		    st.no_return, st.bad);
	// The extent is printed only when there are points to bound.
	if (!pts.empty())
		std::printf("scanrender: extent x %.2f..%.2f y %.2f..%.2f z %.2f..%.2f m\n", b.lo[0], b.hi[0], b.lo[1],
			    b.hi[1], b.lo[2], b.hi[2]);
	std::printf("scanrender: wrote %s and %s (%dx%d)\n", ply_path.c_str(), png_path.c_str(), img.w, img.h);
	return 0;
}
