// The line a program prints from its signal handler, built without stdio: only
// async-signal-safe calls may run there.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Writes prefix, the signal number in decimal and suffix to standard output.
inline void sigline_write(const char *prefix, int sig, const char *suffix)
{
	char line[64];
	size_t n = 0;
	for (const char *p = prefix; *p && n < 40; p++)
		line[n++] = *p;
	char digits[12];
	int d = 0;
	for (unsigned v = static_cast<unsigned>(sig); d == 0 || v != 0; v /= 10)
		digits[d++] = static_cast<char>('0' + v % 10);
	while (d > 0)
		line[n++] = digits[--d];
	for (const char *p = suffix; *p && n < sizeof line; p++)
		line[n++] = *p;
	// The interrupted code may be about to read errno.
	int saved = errno;
	(void)!write(STDOUT_FILENO, line, n);
	errno = saved;
}
