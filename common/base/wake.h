// Wake-up signal: lets a thread that sleeps in poll be woken by other threads (a record
// queued for it, a stop request).
//
// An eventfd: any thread raises it, the owner waits on wake_fd() together with its
// sockets and devices and clears it once awake. Raising a raised signal adds nothing,
// so producers may raise as often as they like; the owner must look at all its inputs
// after clearing, since one wake-up may stand for several raises.
#pragma once

#include "base/unique_fd.h"

#include <cstdint>
#include <poll.h>

struct wake_sig {
	unique_fd fd; // -1 until wake_open
};

// Creates the eventfd (non-blocking, close-on-exec). Returns 0 or -errno.
int wake_open(wake_sig *w);
// Raises the signal; null or a signal never opened is accepted. Async-signal-safe.
void wake_raise(wake_sig *w);
// Clears the signal without waiting; returns true when it was raised.
bool wake_clear(wake_sig *w);
// The descriptor to poll for POLLIN, or -1 (poll ignores it).
int wake_fd(const wake_sig *w);

// Waits until one of `fds` is ready, at most `timeout_us` (negative: no limit), with
// microsecond resolution. Returns the count of ready entries, 0 on time-out, or -errno
// (-EINTR when a signal cut the wait short).
int wake_poll(pollfd *fds, nfds_t n, int64_t timeout_us);
