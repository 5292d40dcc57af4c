// Test support: run a real program with its output captured in files, wait for
// its lines, signal it and collect its exit status; temporary directories.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// A scratch directory removed (recursively) when the owner goes away.
class test_dir {
public:
	test_dir();
	~test_dir();
	test_dir(const test_dir &) = delete;
	test_dir &operator=(const test_dir &) = delete;
	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &text);

// A child process. Its standard output and error go to files in `logdir`,
// named <name>.out and <name>.err. The destructor kills (SIGKILL) and reaps a
// child that is still running, so a failing test leaves nothing behind.
class test_proc {
public:
	test_proc() = default;
	~test_proc();
	test_proc(const test_proc &) = delete;
	test_proc &operator=(const test_proc &) = delete;

	// Starts argv[0] (a path) with the test's environment, where the
	// "NAME=value" entries of `env` override and the names in `unset` are
	// removed, in `cwd` when not empty. Returns false when the fork fails.
	bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
		   const std::string &logdir, const std::string &name, const std::string &cwd = "",
		   const std::vector<std::string> &unset = {});
	// The same with a pipe to the child's standard input (stdin_fd()).
	bool start_with_stdin(const std::vector<std::string> &argv, const std::vector<std::string> &env,
			      const std::string &logdir, const std::string &name, const std::string &cwd = "");
	int stdin_fd() const { return stdin_fd_; }
	void close_stdin();

	pid_t pid() const { return pid_; }
	std::string out() const;
	std::string err() const;
	// Waits until `needle` appears in the output (stdout, or stderr when
	// `from_err`), at most timeout_ms. Returns false on time-out or if the
	// child ended without printing it.
	bool wait_for(const std::string &needle, int timeout_ms, bool from_err = false);
	// Counts the occurrences of `needle` in the captured output.
	int count(const std::string &needle, bool from_err = false) const;
	bool running();
	bool signal(int sig);
	// Waits for the child to end; returns its exit status (0-255), 128+signal
	// when killed by a signal, or -1 on time-out (the child keeps running).
	int wait_exit(int timeout_ms);

private:
	bool spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
		   const std::string &logdir, const std::string &name, const std::string &cwd,
		   const std::vector<std::string> &unset, bool with_stdin);
	pid_t pid_ = -1;
	int status_ = -1;
	int stdin_fd_ = -1;
	std::string out_path_, err_path_;
};

// Sleeps in small steps until pred() holds or timeout_ms passes.
template <typename Pred> bool wait_until(Pred pred, int timeout_ms)
{
	extern void test_sleep_ms(int ms);
	for (int waited = 0;; waited += 10) {
		if (pred())
			return true;
		if (waited >= timeout_ms)
			return false;
		test_sleep_ms(10);
	}
}
void test_sleep_ms(int ms);

// Paths of the build, from the compile definitions of the test target.
std::string bin_path(const std::string &program);
std::string lib_path(const std::string &library);
