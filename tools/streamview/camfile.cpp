// Replacing the watched camera image in one step.
#include "camfile.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int camfile_replace(const char *tmp, const char *target, const uint8_t *data, size_t n, const char **call)
{
	// The name lies in a directory everyone may write to: whatever stands
	// there is removed and the file created exclusively, so a planted link
	// can never redirect the write to another file.
	if (unlink(tmp) != 0 && errno != ENOENT) {
		*call = "unlink";
		return errno;
	}
	unique_fd fd(open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
	if (!fd.valid()) {
		*call = "open";
		return errno;
	}
	int err = 0;
	for (size_t done = 0; done < n && err == 0;) {
		ssize_t w = write(fd.get(), data + done, n - done);
		if (w > 0)
			done += static_cast<size_t>(w);
		else if (w < 0 && errno == EINTR)
			continue;
		else
			err = w < 0 ? errno : EIO;
	}
	if (err != 0) {
		*call = "write";
	} else if (close(fd.release()) != 0) {
		*call = "close";
		err = errno;
	} else if (rename(tmp, target) != 0) {
		*call = "rename";
		err = errno;
	}
	if (err != 0)
		(void)unlink(tmp);
	return err;
}

std::string camfile_black_ppm(int w, int h)
{
	char head[64];
	int len = snprintf(head, sizeof head, "P6\n%d %d\n255\n", w, h);
	std::string ppm(head, static_cast<size_t>(len));
	ppm.append(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, '\0');
	return ppm;
}
