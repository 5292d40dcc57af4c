// Clock helpers: whole microseconds of the monotonic and realtime clocks.
//
// All arithmetic is in 64 bits: time_t and long are 32 bits on the board.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t qor_timespec_us(const struct timespec &ts)
{
	return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_nsec) / 1000;
}

inline int64_t qor_timeval_us(int64_t sec, int64_t usec)
{
	return sec * 1000000 + usec;
}

int64_t qor_mono_us(void);
int64_t qor_real_us(void);
// Monotonic time in seconds as a double (timers of the lidar link and the stream client).
double qor_mono_sec(void);
// Sleeps for the given microseconds; an interrupted sleep just returns early.
void qor_sleep_us(int64_t us);
