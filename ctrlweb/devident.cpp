// Serial suffix from the OTP memory and the stored network address.
#include "devident.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <md5.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Derives the serial suffix from an MD5 digest of OTP memory, whose path the environment can
// override, and reads the network setting from a file in the home directory, falling back to
// built-in defaults when either source is missing.
std::string devident_serial_suffix(void)
{
	const char *path = getenv(DEVIDENT_OTP_ENV);
	if (!path || !*path)
		path = DEVIDENT_OTP_PATH;
	unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
	if (!fd.valid())
		return "000000";

	uint8_t buf[DEVIDENT_OTP_READ];
	size_t got = 0;
	// read may return short counts: EINTR retries, end of file or an error stops the loop, and the
	// digest covers only the bytes got, possibly none.
	while (got < sizeof(buf)) {
		ssize_t n = read(fd.get(), buf + got, sizeof(buf) - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += static_cast<size_t>(n);
	}

	MD5_CTX md;
	uint8_t digest[MD5_DIGEST_LENGTH];
	MD5Init(&md);
	MD5Update(&md, buf, got);
	MD5Final(digest, &md);

	char text[8];
	// Digest bytes 13 to 15 are its last three; eight characters hold the six hex digits and the
	// terminator.
	snprintf(text, sizeof(text), "%02X%02X%02X", digest[13], digest[14], digest[15]);
	return text;
}

std::string devident_network_path(void)
{
	const char *home = getenv("HOME");
	if (!home)
		home = DEVIDENT_DEFAULT_HOME;
	return std::string(home) + "/" + DEVIDENT_NETWORK_FILE;
}

std::string devident_network(void)
{
	std::string path = devident_network_path();
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
		return DEVIDENT_DEFAULT_NETWORK;

	std::string found = DEVIDENT_DEFAULT_NETWORK;
	char line[256];
	while (fgets(line, sizeof(line), f)) {
		// Strips the line ending so that a blank line reads as empty and is skipped.
		line[strcspn(line, "\r\n")] = '\0';
		if (line[0] == '\0' || line[0] == '#')
			continue;
		found.assign(line, strnlen(line, 63));
		break;
	}
	fclose(f);
	return found;
}
