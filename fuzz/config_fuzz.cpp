// The configuration loader on an arbitrary config.json, and the dumps and the save of
// whatever it accepts. The loader reads the file named by QOR_CONFIG_FILE, so the
// input is written to a file in a scratch directory first.
#include "fuzz_util.h"

#include "config/qor_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_path;

bool write_input(const uint8_t *data, size_t size)
{
	int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	size_t done = 0;
	while (done < size) {
		ssize_t n = write(fd, data + done, size - done);
		if (n <= 0)
			break;
		done += static_cast<size_t>(n);
	}
	close(fd);
	return done == size;
}

bool terminated(const char *s)
{
	return strnlen(s, QOR_CONFIG_STR_SIZE) < QOR_CONFIG_STR_SIZE;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	g_path = fuzz_scratch_dir() + "/config.json";
	setenv("QOR_CONFIG_FILE", g_path.c_str(), 1);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Far past any real file, and the loader's size limit has its own tests.
	if (size > 65536 || !write_input(data, size))
		return 0;

	qor_config cfg, before;
	std::memset(&cfg, 0xA5, sizeof cfg);
	before = cfg;
	char err[QOR_CONFIG_ERR_SIZE];
	std::memset(err, 'x', sizeof err);
	if (qor_config_load(&cfg, err, sizeof err) != 0) {
		// One text, and the record as it was.
		FUZZ_CHECK(strnlen(err, sizeof err) < sizeof err && err[0] != '\0');
		FUZZ_CHECK(std::memcmp(&cfg, &before, sizeof cfg) == 0);
		return 0;
	}
	FUZZ_CHECK(terminated(cfg.control.type) && terminated(cfg.control.sn) && terminated(cfg.control.serial));
	FUZZ_CHECK(terminated(cfg.lidar.type) && terminated(cfg.lidar.ip));
	FUZZ_CHECK(terminated(cfg.camera.type) && terminated(cfg.camera.device));

	char *json = qor_config_dump_to_json(&cfg);
	FUZZ_CHECK(json != nullptr);
	std::free(json);
	FUZZ_CHECK(!qor_config_dump_text(&cfg).empty());

	// ctrlweb saves what it loaded, changed or not: every program must then load the
	// same record again, or the next start of the station fails.
	char msg[QOR_CONFIG_SAVE_MSG_SIZE];
	FUZZ_CHECK(qor_config_save(&cfg, msg, sizeof msg) == 1);
	qor_config again;
	std::memset(&again, 0, sizeof again);
	if (qor_config_load(&again, err, sizeof err) != 0) {
		std::fprintf(stderr, "saved configuration does not load: %s\n", err);
		FUZZ_CHECK(!"a saved configuration loads again");
	}
	FUZZ_CHECK(fuzz_same_config(cfg, again, false));
	return 0;
}
