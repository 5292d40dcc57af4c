// Replays saved inputs through a fuzz entry point without the fuzzing engine, so that
// the ordinary (gcc, sanitizer) builds run the seed corpus and the saved crashers as
// unit tests.
//
// Usage: <program> FILE|DIR...  Each file, and each regular file directly inside each
// directory, is one input, taken in name order. Fails when nothing was replayed, so that
// a mistyped corpus path cannot pass as a clean run.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool is_dir(const std::string &p)
{
	struct stat st;
	return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void collect(const std::string &arg, std::vector<std::string> *files)
{
	if (!is_dir(arg)) {
		files->push_back(arg);
		return;
	}
	std::vector<std::string> found;
	if (DIR *d = opendir(arg.c_str())) {
		while (dirent *e = readdir(d)) {
			std::string p = arg + "/" + e->d_name;
			struct stat st;
			if (e->d_name[0] != '.' && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
				found.push_back(p);
		}
		closedir(d);
	}
	std::sort(found.begin(), found.end());
	files->insert(files->end(), found.begin(), found.end());
}

// The whole file in a block of exactly its size, so that the address sanitizer
// catches a read one byte past the input.
bool replay(const std::string &path)
{
	FILE *f = std::fopen(path.c_str(), "rbe");
	if (!f) {
		std::perror(path.c_str());
		return false;
	}
	std::vector<uint8_t> bytes;
	uint8_t buf[4096];
	size_t n;
	while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
		bytes.insert(bytes.end(), buf, buf + n);
	bool ok = !std::ferror(f);
	std::fclose(f);
	if (!ok) {
		std::fprintf(stderr, "%s: read error\n", path.c_str());
		return false;
	}
	std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
	std::copy(bytes.begin(), bytes.end(), exact.get());
	std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), bytes.size());
	LLVMFuzzerTestOneInput(exact.get(), bytes.size());
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);
	std::vector<std::string> files;
	for (int i = 1; i < argc; i++)
		collect(argv[i], &files);
	int done = 0, failed = 0;
	for (const auto &f : files)
		(replay(f) ? done : failed)++;
	std::printf("replayed %d inputs, %d unreadable\n", done, failed);
	return done > 0 && failed == 0 ? 0 : 1;
}
