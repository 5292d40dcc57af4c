// Test support: child processes and scratch directories.
#include "testproc.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

void test_sleep_ms(int ms)
{
	// Milliseconds become seconds and nanoseconds: 1500 gives {1, 500000000}.
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr);
}

test_dir::test_dir()
{
	// mkdtemp replaces the XXXXXX in place. On failure the path falls back to "/tmp", which the
	// destructor then leaves alone.
	char tmpl[] = "/tmp/qortest.XXXXXX";
	const char *p = mkdtemp(tmpl);
	path_ = p ? p : "/tmp";
}

test_dir::~test_dir()
{
	if (path_ != "/tmp") {
		// The error_code form keeps a failed removal from throwing out of the destructor.
		std::error_code ec;
		std::filesystem::remove_all(path_, ec);
	}
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

bool write_file(const std::string &path, const std::string &text)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << text;
	// True only if the file opened and the write succeeded.
	return static_cast<bool>(f);
}

test_proc::~test_proc()
{
	close_stdin();
	// Kills only a child that was started and whose exit running() has not yet collected. waitpid
	// then reaps it.
	if (pid_ > 0 && status_ < 0) {
		kill(pid_, SIGKILL);
		int st;
		waitpid(pid_, &st, 0);
	}
}

bool test_proc::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
		      const std::string &logdir, const std::string &name, const std::string &cwd,
		      const std::vector<std::string> &unset)
{
	return spawn(argv, env, logdir, name, cwd, unset, false);
}

bool test_proc::start_with_stdin(const std::vector<std::string> &argv, const std::vector<std::string> &env,
				 const std::string &logdir, const std::string &name, const std::string &cwd)
{
	return spawn(argv, env, logdir, name, cwd, {}, true);
}

void test_proc::close_stdin()
{
	if (stdin_fd_ >= 0) {
		close(stdin_fd_);
		stdin_fd_ = -1;
	}
}

static std::string env_name(const std::string &entry)
{
	// "A=1" gives "A"; an entry without '=' is its own name.
	return entry.substr(0, entry.find('='));
}

bool test_proc::spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
		      const std::string &logdir, const std::string &name, const std::string &cwd,
		      const std::vector<std::string> &unset, bool with_stdin)
{
	out_path_ = logdir + "/" + name + ".out";
	err_path_ = logdir + "/" + name + ".err";

	// Everything the child needs is prepared before fork: only async-signal-safe
	// calls are allowed after it in a threaded test.
	std::vector<std::string> envs;
	// Inherited entries are dropped if named in unset or also given in env. The env entries are
	// appended afterwards, so a PATH in env replaces the inherited one instead of duplicating it.
	for (char **e = environ; *e; e++) {
		std::string entry(*e);
		bool drop = false;
		for (const auto &u : unset)
			drop = drop || env_name(entry) == u;
		for (const auto &o : env)
			drop = drop || env_name(entry) == env_name(o);
		if (!drop)
			envs.push_back(entry);
	}
	envs.insert(envs.end(), env.begin(), env.end());
	// These pointers point into envs and args, which stay alive until execve in the child.
	std::vector<char *> cenv, cargv;
	for (auto &e : envs)
		cenv.push_back(e.data());
	cenv.push_back(nullptr);
	std::vector<std::string> args = argv;
	for (auto &a : args)
		cargv.push_back(a.data());
	cargv.push_back(nullptr);

	int outfd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	int errfd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	int infd[2] = {-1, -1};
	// O_CLOEXEC stops the descriptors leaking into other children. dup2 clears the flag on the
	// copies at 0, 1 and 2, so the exec'd program keeps them.
	if (with_stdin && pipe2(infd, O_CLOEXEC) != 0)
		return false;
	if (!with_stdin)
		infd[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);

	pid_t pid = fork();
	if (pid == 0) {
		// A process group of its own keeps signals aimed at the test's group away from the child.
		setpgid(0, 0);
		dup2(infd[0], 0);
		dup2(outfd, 1);
		dup2(errfd, 2);
		// 126 for a failed chdir and 127 for a failed execve, so the exit status tells them apart.
		if (!cwd.empty() && chdir(cwd.c_str()) != 0)
			_exit(126);
		execve(cargv[0], cargv.data(), cenv.data());
		_exit(127);
	}
	close(outfd);
	close(errfd);
	// The parent drops its read end, so closing stdin_fd_ gives the child end-of-file.
	if (infd[0] >= 0)
		close(infd[0]);
	if (pid < 0) {
		if (infd[1] >= 0)
			close(infd[1]);
		return false;
	}
	stdin_fd_ = infd[1];
	pid_ = pid;
	status_ = -1;
	return true;
}

std::string test_proc::out() const
{
	return read_file(out_path_);
}

std::string test_proc::err() const
{
	return read_file(err_path_);
}

bool test_proc::running()
{
	if (pid_ <= 0 || status_ >= 0)
		return false;
	int st;
	pid_t r = waitpid(pid_, &st, WNOHANG);
	if (r == pid_) {
		// A signal death maps to 128 plus the signal, so SIGKILL gives 137.
		status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		return false;
	}
	return true;
}

bool test_proc::wait_for(const std::string &needle, int timeout_ms, bool from_err)
{
	// Output is checked every 10 ms. waited counts sleeps, not wall time, so file reads can
	// stretch the real wait.
	for (int waited = 0;; waited += 10) {
		// Liveness first: output written just before the exit is then still seen.
		bool alive = running();
		if ((from_err ? err() : out()).find(needle) != std::string::npos)
			return true;
		if (!alive || waited >= timeout_ms)
			return false;
		test_sleep_ms(10);
	}
}

int test_proc::count(const std::string &needle, bool from_err) const
{
	std::string text = from_err ? err() : out();
	int n = 0;
	// The search resumes one past each match, so overlapping matches count: "aa" in "aaa" gives 2.
	for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
		n++;
	return n;
}

bool test_proc::signal(int sig)
{
	return pid_ > 0 && status_ < 0 && kill(pid_, sig) == 0;
}

int test_proc::wait_exit(int timeout_ms)
{
	// status_ is -1 until running() collects the exit. A child still alive when wait_until returns
	// therefore gives -1.
	wait_until([&] { return !running(); }, timeout_ms);
	return status_;
}

std::string bin_path(const std::string &program)
{
	return std::string(QOR_BIN_DIR) + "/" + program;
}

std::string lib_path(const std::string &library)
{
	return std::string(QOR_LIB_DIR) + "/" + library;
}
