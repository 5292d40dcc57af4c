// select and poll over sets that hold emulated devices.
//
// An emulated device is ready by the shim's state (a whole record or frame), not by its
// socket: a socket holding half a record is readable but the device is not. The other
// descriptors are waited on as usual, with the caller's timeout and signal mask.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/select.h>

// poll/ppoll semantics; timeout null waits without limit. Returns the count of entries with
// events, or a negative errno. Only worth calling when devsim_wait_poll_has_dev says so.
int devsim_wait_poll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask);
bool devsim_wait_poll_has_dev(const struct pollfd *fds, nfds_t n);

// select/pselect semantics. *left, when given, receives the time not waited (Linux select
// reports it). Returns the count of bits set, or a negative errno.
int devsim_wait_select(int nfds, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout,
		       const sigset_t *mask, struct timespec *left);
bool devsim_wait_select_has_dev(int nfds, const fd_set *r, const fd_set *w, const fd_set *e);
