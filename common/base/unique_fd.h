// A move-only owner of a file descriptor: closes it on destruction.
#pragma once

#include <unistd.h>
#include <utility>

class unique_fd {
public:
	unique_fd() = default;
	explicit unique_fd(int fd) : fd_(fd) {}
	~unique_fd() { reset(); }

	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
	unique_fd &operator=(unique_fd &&other) noexcept
	{
		// Moving onto itself does nothing. Otherwise the held descriptor is closed and other's is
		// taken, which leaves other at -1.
		if (this != &other)
			reset(other.release());
		return *this;
	}

	int get() const { return fd_; }
	bool valid() const { return fd_ >= 0; }
	int release() { return std::exchange(fd_, -1); }
	void reset(int fd = -1)
	{
		// Any negative value counts as none, so reset() with no argument just closes. A close
		// error is ignored, and the value is replaced anyway.
		if (fd_ >= 0)
			(void)::close(fd_);
		fd_ = fd;
	}

private:
	int fd_ = -1;
};
