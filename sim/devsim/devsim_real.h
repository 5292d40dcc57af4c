// The C library functions the device shim stands in front of, reached past the shim.
//
// Each is looked up once with dlsym(RTLD_NEXT) on first use, so the shim works whatever the
// order in which libraries initialise. They return what the C library returns and set errno.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/types.h>

int devsim_real_open(const char *path, int flags, mode_t mode);
int devsim_real_open64(const char *path, int flags, mode_t mode);
int devsim_real_openat(int dirfd, const char *path, int flags, mode_t mode);
int devsim_real_openat64(int dirfd, const char *path, int flags, mode_t mode);
int devsim_real_open_2(const char *path, int flags);
int devsim_real_open64_2(const char *path, int flags);
int devsim_real_openat_2(int dirfd, const char *path, int flags);
int devsim_real_openat64_2(int dirfd, const char *path, int flags);
int devsim_real_close(int fd);
ssize_t devsim_real_read(int fd, void *buf, size_t n);
ssize_t devsim_real_read_chk(int fd, void *buf, size_t n, size_t buflen);
int devsim_real_ioctl(int fd, unsigned long request, void *arg);
void *devsim_real_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);
void *devsim_real_mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off);
int devsim_real_munmap(void *addr, size_t len);
int devsim_real_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout);
int devsim_real_pselect(int nfds, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout,
			const sigset_t *mask);
int devsim_real_poll(struct pollfd *fds, nfds_t n, int timeout_ms);
int devsim_real_ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask);
int devsim_real_poll_chk(struct pollfd *fds, nfds_t n, int timeout_ms, size_t fdslen);
int devsim_real_ppoll_chk(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask,
			  size_t fdslen);
