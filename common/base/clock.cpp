// Clock helpers.
#include "base/clock.h"

#include <ctime>

static int64_t clock_us(clockid_t id)
{
	struct timespec ts;
	clock_gettime(id, &ts);
	return qor_timespec_us(ts);
}

int64_t qor_mono_us(void)
{
	return clock_us(CLOCK_MONOTONIC);
}

int64_t qor_real_us(void)
{
	return clock_us(CLOCK_REALTIME);
}

double qor_mono_sec(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// Reads the clock directly rather than through clock_us, so the nanoseconds are kept instead
	// of being cut to whole microseconds.
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void qor_sleep_us(int64_t us)
{
	if (us <= 0)
		return;
	struct timespec ts;
	// Example: 1500000 us gives tv_sec 1 and tv_nsec 500000000, so tv_nsec always stays below one
	// second.
	ts.tv_sec = static_cast<time_t>(us / 1000000);
	ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
	nanosleep(&ts, nullptr);
}
