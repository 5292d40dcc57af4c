// The C library functions behind the shim's entry points.
#include "devsim_real.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Set while this thread is inside dlsym: an allocator that maps memory from there would
// otherwise come back into the shim's mmap before its real function is known.
__attribute__((tls_model("initial-exec"))) thread_local bool t_resolving = false;

// Returns the cached pointer, or resolves and caches it; a null result means either the symbol
// does not exist or this thread is already inside dlsym, and every caller must handle null.
template <typename Fn>
Fn next_fn(std::atomic<void *> &slot, const char *name)
{
	void *p = slot.load(std::memory_order_acquire);
	// A call made from within dlsym on the same thread skips the lookup and gets null instead of
	// recursing into dlsym. Two threads that both find the slot empty each call dlsym and each
	// store their own result.
	if (!p && !t_resolving) {
		t_resolving = true;
		p = dlsym(RTLD_NEXT, name);
		// Cleared before the store, so later calls on this thread can resolve again.
		t_resolving = false;
		// A null result is stored too, so the slot stays empty and a missing symbol is looked up
		// again on every call.
		slot.store(p, std::memory_order_release);
	}
	// The slot stores untyped pointers; Fn fixes the signature at each call site.
	return reinterpret_cast<Fn>(p);
}

// Defines devsim_real_<name>, forwarding to the next definition of <sym>; a missing symbol
// fails with ENOSYS.
#define DEVSIM_FORWARD(ret, name, sym, params, args)                                      \
	ret devsim_real_##name params                                                     \
	{                                                                                 \
		static std::atomic<void *> slot;                                          \
		auto fn = next_fn<ret(*) params>(slot, sym);                              \
		if (!fn) {                                                                \
			errno = ENOSYS;                                                   \
			return static_cast<ret>(-1);                                      \
		}                                                                         \
		return fn args;                                                           \
	}

} // namespace

// Each expansion has its own static slot. The lookup name and the exported entry point are
// separate parameters, so devsim_real_open_2 can forward to "__open_2". Inside dlsym these return
// -1 with ENOSYS, the same as for a missing symbol.
DEVSIM_FORWARD(int, open, "open", (const char *path, int flags, mode_t mode), (path, flags, mode))
DEVSIM_FORWARD(int, open64, "open64", (const char *path, int flags, mode_t mode), (path, flags, mode))
DEVSIM_FORWARD(int, openat, "openat", (int dirfd, const char *path, int flags, mode_t mode),
	       (dirfd, path, flags, mode))
DEVSIM_FORWARD(int, openat64, "openat64", (int dirfd, const char *path, int flags, mode_t mode),
	       (dirfd, path, flags, mode))
DEVSIM_FORWARD(int, open_2, "__open_2", (const char *path, int flags), (path, flags))
DEVSIM_FORWARD(int, open64_2, "__open64_2", (const char *path, int flags), (path, flags))
DEVSIM_FORWARD(int, openat_2, "__openat_2", (int dirfd, const char *path, int flags), (dirfd, path, flags))
DEVSIM_FORWARD(int, openat64_2, "__openat64_2", (int dirfd, const char *path, int flags), (dirfd, path, flags))
DEVSIM_FORWARD(int, close, "close", (int fd), (fd))
DEVSIM_FORWARD(ssize_t, read, "read", (int fd, void *buf, size_t n), (fd, buf, n))
DEVSIM_FORWARD(ssize_t, read_chk, "__read_chk", (int fd, void *buf, size_t n, size_t buflen), (fd, buf, n, buflen))
DEVSIM_FORWARD(int, ioctl, "ioctl", (int fd, unsigned long request, void *arg), (fd, request, arg))
DEVSIM_FORWARD(int, select, "select", (int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout),
	       (nfds, r, w, e, timeout))
DEVSIM_FORWARD(int, pselect, "pselect",
	       (int nfds, fd_set *r, fd_set *w, fd_set *e, const struct timespec *timeout, const sigset_t *mask),
	       (nfds, r, w, e, timeout, mask))
DEVSIM_FORWARD(int, poll, "poll", (struct pollfd * fds, nfds_t n, int timeout_ms), (fds, n, timeout_ms))
DEVSIM_FORWARD(int, ppoll, "ppoll",
	       (struct pollfd * fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask),
	       (fds, n, timeout, mask))
DEVSIM_FORWARD(int, poll_chk, "__poll_chk", (struct pollfd * fds, nfds_t n, int timeout_ms, size_t fdslen),
	       (fds, n, timeout_ms, fdslen))
DEVSIM_FORWARD(int, ppoll_chk, "__ppoll_chk",
	       (struct pollfd * fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask, size_t fdslen),
	       (fds, n, timeout, mask, fdslen))

// mmap and munmap may be needed while dlsym itself runs (an allocator growing its arena); the
// system call serves then. The shim is built for 64-bit hosts only, where mmap takes the byte
// offset directly.
void *devsim_real_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
	static std::atomic<void *> slot;
	// Null here means a nested call from dlsym or no later definition of mmap.
	auto fn = next_fn<void *(*)(void *, size_t, int, int, int, off_t)>(slot, "mmap");
	// On failure syscall() returns -1 and sets errno. Cast to a pointer, -1 is MAP_FAILED, so
	// callers can test for it just as they would with the C library's mmap.
	if (!fn)
		return reinterpret_cast<void *>(syscall(SYS_mmap, addr, len, prot, flags, fd, off));
	return fn(addr, len, prot, flags, fd, off);
}

void *devsim_real_mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
	static std::atomic<void *> slot;
	// The fallback uses SYS_mmap rather than a separate 64-bit call, because off64_t and off_t
	// have the same width on the hosts this is built for.
	auto fn = next_fn<void *(*)(void *, size_t, int, int, int, off64_t)>(slot, "mmap64");
	if (!fn)
		return reinterpret_cast<void *>(syscall(SYS_mmap, addr, len, prot, flags, fd, off));
	return fn(addr, len, prot, flags, fd, off);
}

int devsim_real_munmap(void *addr, size_t len)
{
	static std::atomic<void *> slot;
	auto fn = next_fn<int (*)(void *, size_t)>(slot, "munmap");
	// The raw munmap call follows munmap's own convention: 0 on success, or -1 with errno set, so
	// the int cast loses nothing.
	if (!fn)
		return static_cast<int>(syscall(SYS_munmap, addr, len));
	return fn(addr, len);
}
