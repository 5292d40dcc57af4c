// The web front through real sockets: HTTP answers, routing, body limit,
// WebSocket slots and close, and that every handler runs on the polling thread.
#include "testnet.h"
#include "webws.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

// Redirects standard output into a file that the test reads while it runs.
class stdout_capture {
public:
	stdout_capture()
	{
		fflush(stdout);
		saved_ = dup(1);
		char tmpl[] = "/tmp/webws_test_out.XXXXXX";
		fd_ = mkstemp(tmpl);
		unlink(tmpl);
		dup2(fd_, 1);
	}
	~stdout_capture()
	{
		fflush(stdout);
		dup2(saved_, 1);
		close(saved_);
		close(fd_);
	}
	std::string text() const
	{
		fflush(stdout);
		std::string out;
		char buf[4096];
		ssize_t n;
		for (off_t off = 0; (n = pread(fd_, buf, sizeof buf, off)) > 0; off += n)
			out.append(buf, static_cast<size_t>(n));
		return out;
	}

	// gtest reports failures on standard output too: show them where a
	// person looks.
	void replay_to_stderr() const
	{
		std::string t = text();
		(void)!write(2, t.data(), t.size());
	}

private:
	int saved_ = -1;
	int fd_ = -1;
};

int count_of(const std::string &text, const std::string &needle)
{
	int n = 0;
	for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
		n++;
	return n;
}

// Threads of this process that the web library started (it names them
// "civetweb-..."). Counting by name leaves out threads that sanitizer
// runtimes or the test itself start at any moment.
int task_count()
{
	int n = 0;
	DIR *d = opendir("/proc/self/task");
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		char comm[64] = "";
		std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
		if (FILE *f = fopen(path.c_str(), "r")) {
			if (!fgets(comm, sizeof(comm), f))
				comm[0] = 0;
			fclose(f);
		}
		n += strncmp(comm, "civetweb", 8) == 0;
	}
	closedir(d);
	return n;
}

int client_connect(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	timeval tv{5, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// "127.0.0.1:PORT" of the client side of fd, as the server prints it.
std::string local_peer(int fd)
{
	sockaddr_in a{};
	socklen_t len = sizeof a;
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
	return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

bool send_all(int fd, const std::string &s)
{
	size_t off = 0;
	while (off < s.size()) {
		ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		off += static_cast<size_t>(n);
	}
	return true;
}

struct http_resp {
	int status = 0;
	std::string head; // status line and headers
	std::string body;
};

// Sends one raw request and reads the answer up to the server's close.
http_resp http_exchange(int port, const std::string &raw)
{
	http_resp r;
	int fd = client_connect(port);
	if (fd < 0 || !send_all(fd, raw)) {
		if (fd >= 0)
			close(fd);
		return r;
	}
	std::string all;
	char buf[4096];
	ssize_t n;
	while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
		all.append(buf, static_cast<size_t>(n));
	close(fd);
	size_t end = all.find("\r\n\r\n");
	if (all.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
		return r;
	r.status = atoi(all.c_str() + 9);
	r.head = all.substr(0, end + 2);
	r.body = all.substr(end + 4);
	return r;
}

bool ws_send_text(int fd, const std::string &payload)
{
	const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
	std::string f;
	f += static_cast<char>(0x81); // FIN, text
	f += static_cast<char>(0x80 | payload.size()); // masked; short payloads only
	f.append(reinterpret_cast<const char *>(mask), 4);
	for (size_t i = 0; i < payload.size(); i++)
		f += static_cast<char>(payload[i] ^ mask[i & 3]);
	return send_all(fd, f);
}

// Reads until the server closes the connection; returns what arrived, or
// nothing with *closed false when it did not close in time.
std::string read_to_close(int fd, std::chrono::milliseconds limit, bool *closed)
{
	std::string got;
	auto deadline = clk::now() + limit;
	*closed = false;
	while (clk::now() < deadline) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 20) <= 0)
			continue;
		char buf[256];
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n <= 0) {
			*closed = true;
			break;
		}
		got.append(buf, static_cast<size_t>(n));
	}
	return got;
}

// Nothing received and not closed.
bool quiet_and_open(int fd)
{
	pollfd p{fd, POLLIN, 0};
	return poll(&p, 1, 0) == 0;
}

// What the handler saw of the last request.
struct seen_req {
	int calls = 0;
	std::thread::id thread;
	std::string uri, method, body;
	size_t body_len = 0;
	void *user_data = nullptr;
};

// "/json" answers, "/silent" claims to answer but does not, "/both" answers
// and then declines; everything else is declined.
bool test_handler(webws_http_req *req, webws_reply_fn reply)
{
	auto *s = static_cast<seen_req *>(req->user_data);
	s->calls++;
	s->thread = std::this_thread::get_id();
	s->uri = req->uri;
	s->method = req->method;
	s->body.assign(req->body != nullptr ? req->body : "", req->body_len);
	s->body_len = req->body_len;
	s->user_data = req->user_data;
	if (s->uri == "/json") {
		reply(req, 200, "Content-Type: application/json\r\n", "{\"code\":0,\"msg\":\"ok\"}");
		return true;
	}
	if (s->uri == "/silent")
		return true;
	if (s->uri == "/both") {
		reply(req, 201, nullptr, "first");
		return false;
	}
	return false;
}

class WebwsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		tasks_before_ = task_count();
		svr_ = webws_svr_create_with_http("http://127.0.0.1:0/ws", test_handler, &seen_);
		ASSERT_NE(svr_, nullptr);
		// The count sees the server's threads once they have named themselves.
		for (int i = 0; i < 200 && task_count() <= tasks_before_; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		ASSERT_GT(task_count(), tasks_before_);
		port_ = webws_svr_port(svr_);
		ASSERT_GT(port_, 0);
	}

	void TearDown() override
	{
		webws_svr_close(svr_);
		if (HasFailure())
			out_.replay_to_stderr();
		for (int fd : fds_)
			close(fd);
	}

	// Polls as ctrlweb's main loop does until pred holds or the time is up.
	bool pump_until(const std::function<bool()> &pred, std::chrono::milliseconds limit = 5000ms)
	{
		auto deadline = clk::now() + limit;
		while (!pred()) {
			if (clk::now() >= deadline)
				return false;
			webws_svr_poll(svr_, 5);
		}
		return true;
	}

	// Runs a blocking client step on another thread while this one polls.
	template <typename F> auto on_client(F f)
	{
		auto fut = std::async(std::launch::async, f);
		pump_until([&] { return fut.wait_for(0ms) == std::future_status::ready; }, 15000ms);
		return fut.get();
	}

	http_resp request(const std::string &raw)
	{
		return on_client([&] { return http_exchange(port_, raw); });
	}

	int ws_open()
	{
		int fd = on_client([&] { return ws_connect(port_, "/ws"); });
		if (fd >= 0)
			fds_.push_back(fd);
		return fd;
	}

	void forget_fd(int fd) { std::erase(fds_, fd); }

	stdout_capture out_;
	seen_req seen_;
	webws_svr *svr_ = nullptr;
	int port_ = 0;
	int tasks_before_ = 0;
	std::vector<int> fds_;
};

TEST_F(WebwsTest, HandlerAnswersJsonOnThePollingThread)
{
	std::string body = "{\"cmd\":\"SCAN_START\"}";
	http_resp r = request("POST /json?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: " +
			      std::to_string(body.size()) + "\r\n\r\n" + body);
	EXPECT_EQ(r.status, 200);
	EXPECT_NE(r.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
	EXPECT_NE(r.head.find("\r\nContent-Length: 21\r\n"), std::string::npos);
	EXPECT_EQ(r.body, "{\"code\":0,\"msg\":\"ok\"}");

	EXPECT_EQ(seen_.calls, 1);
	EXPECT_EQ(seen_.thread, std::this_thread::get_id());
	EXPECT_EQ(seen_.uri, "/json");
	EXPECT_EQ(seen_.method, "POST");
	EXPECT_EQ(seen_.body, body);
	EXPECT_EQ(seen_.user_data, &seen_);
	EXPECT_EQ(count_of(out_.text(), "request: POST /json\n"), 1);
	EXPECT_EQ(out_.text().rfind("[webws] Client(127.0.0.1:", 0), 0u);
}

TEST_F(WebwsTest, RoutingAndFallbackAnswers)
{
	const std::string long_path = "/" + std::string(100, 'a');
	const std::string ws_headers = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
				       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
	struct tc {
		const char *name;
		std::string raw;
		int status;
		const char *body;
		std::string handler_uri; // empty: the handler must not run
	};
	const tc cases[] = {
		{"declined", "GET /nope HTTP/1.1\r\n\r\n", 404, "Not Found", "/nope"},
		{"trailing slash is not the ws path", "GET /ws/ HTTP/1.1\r\n\r\n", 404, "Not Found", "/ws/"},
		{"upgrade on another path", "GET /ws/ HTTP/1.1\r\n" + ws_headers + "\r\n", 404, "Not Found", "/ws/"},
		{"plain request on the ws path", "GET /ws HTTP/1.1\r\n\r\n", 404, "Not Found", "/ws"},
		{"long path cut to 63", "GET " + long_path + " HTTP/1.1\r\n\r\n", 404, "Not Found",
		 long_path.substr(0, 63)},
		{"answered nothing", "GET /silent HTTP/1.1\r\n\r\n", 500, "Internal Server Error", "/silent"},
		{"first answer wins over decline", "GET /both HTTP/1.1\r\n\r\n", 201, "first", "/both"},
		{"chunked body", "POST /json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
		 "{\"code\":0,\"msg\":\"ok\"}", "/json"},
	};
	for (const tc &c : cases) {
		SCOPED_TRACE(c.name);
		seen_ = seen_req{};
		http_resp r = request(c.raw);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.body, c.body);
		EXPECT_EQ(seen_.calls, c.handler_uri.empty() ? 0 : 1);
		EXPECT_EQ(seen_.uri, c.handler_uri);
	}
	EXPECT_EQ(seen_.body, "hello"); // the chunked case ran last
}

TEST_F(WebwsTest, BodyLimit)
{
	// At the limit: handed over whole.
	std::string full(WEBWS_MAX_BODY, 'b');
	http_resp r = request("POST /json HTTP/1.1\r\nContent-Length: " + std::to_string(full.size()) +
			      "\r\n\r\n" + full);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(seen_.body_len, WEBWS_MAX_BODY);
	EXPECT_EQ(seen_.body, full);

	// Over it: 400 at once, although the announced body never comes; the
	// server must not wait for it (that would end in its read timeout).
	seen_ = seen_req{};
	auto t0 = clk::now();
	r = request("POST /json HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n");
	EXPECT_LT(clk::now() - t0, 3s);
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body, "Bad Request");
	EXPECT_EQ(seen_.calls, 0);
	EXPECT_EQ(count_of(out_.text(), "request: POST /json\n"), 2);

	// A body that ends before its announced length is a client error: no
	// handler, no answer, the connection is closed.
	std::string peer;
	std::string got = on_client([&] {
		int fd = client_connect(port_);
		peer = local_peer(fd);
		send_all(fd, "POST /json HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
		shutdown(fd, SHUT_WR);
		bool closed = false;
		std::string answer = read_to_close(fd, 3000ms, &closed);
		close(fd);
		return closed ? answer : std::string("not closed");
	});
	EXPECT_EQ(got, "");
	EXPECT_EQ(seen_.calls, 0);
	EXPECT_EQ(count_of(out_.text(), "[webws] client(" + peer + ") error\n"), 1);
}

TEST_F(WebwsTest, ThreeWebSocketSlots)
{
	int ws[3];
	for (int &fd : ws)
		ASSERT_GE(fd = ws_open(), 0);
	ASSERT_TRUE(pump_until([&] { return count_of(out_.text(), " accept\n") == 3; }));

	// The fourth is upgraded, told to come back later (1013) and closed.
	int extra = ws_open();
	ASSERT_GE(extra, 0);
	bool closed = false;
	std::string got = on_client([&] { return read_to_close(extra, 3000ms, &closed); });
	EXPECT_TRUE(closed);
	EXPECT_EQ(got, std::string("\x88\x02\x03\xF5", 4));
	const std::string extra_peer = local_peer(extra);
	EXPECT_TRUE(pump_until([&] {
		return count_of(out_.text(), "[webws] client(" + extra_peer + ") disconnected\n") == 1;
	}));
	EXPECT_EQ(count_of(out_.text(), "[webws] ws clients full, ignore new connection(" + extra_peer + ")\n"), 1);

	// Frames are reported, never answered; the others hear nothing either.
	ASSERT_TRUE(ws_send_text(ws[0], "hello"));
	const std::string line0 = "[webws] receive client(" + local_peer(ws[0]) + ") ws frame len=5\n";
	EXPECT_TRUE(pump_until([&] { return count_of(out_.text(), line0) == 1; }));
	pump_until([] { return false; }, 200ms);
	for (int fd : ws)
		EXPECT_TRUE(quiet_and_open(fd));

	// A client that leaves frees its slot for the next one.
	const std::string peer1 = local_peer(ws[1]);
	close(ws[1]);
	forget_fd(ws[1]);
	EXPECT_TRUE(pump_until([&] {
		std::string t = out_.text();
		return count_of(t, "[webws] remove ws client(" + peer1 + ") from clients\n") == 1 &&
		       count_of(t, "[webws] client(" + peer1 + ") disconnected\n") == 1;
	}));
	int again = ws_open();
	ASSERT_GE(again, 0);
	EXPECT_TRUE(pump_until([&] {
		return count_of(out_.text(), "[webws] new ws client(" + local_peer(again) + ") accept\n") == 1;
	}));
	EXPECT_TRUE(quiet_and_open(again));

	// And the slots are full again.
	int one_more = ws_open();
	ASSERT_GE(one_more, 0);
	on_client([&] { return read_to_close(one_more, 3000ms, &closed); });
	EXPECT_TRUE(closed);
	EXPECT_EQ(count_of(out_.text(), "ws clients full"), 2);
	EXPECT_EQ(count_of(out_.text(), " accept\n"), 4);
}

TEST_F(WebwsTest, CloseEndsEveryConnectionAndThread)
{
	int ws[3];
	for (int &fd : ws)
		ASSERT_GE(fd = ws_open(), 0);
	ASSERT_TRUE(pump_until([&] { return count_of(out_.text(), " accept\n") == 3; }));

	auto t0 = clk::now();
	webws_svr_close(svr_);
	svr_ = nullptr;
	EXPECT_LT(clk::now() - t0, 3s);
	for (int fd : ws) {
		bool closed = false;
		read_to_close(fd, 2000ms, &closed);
		EXPECT_TRUE(closed);
	}
	const std::string t = out_.text();
	EXPECT_EQ(count_of(t, ") disconnected\n"), 3);
	EXPECT_EQ(count_of(t, "remove ws client"), 0); // the server emptied the slots itself
	EXPECT_EQ(task_count(), tasks_before_);
}

TEST_F(WebwsTest, CloseAnswersARequestNobodyPolledFor)
{
	auto fut = std::async(std::launch::async, [this] {
		return http_exchange(port_, "GET /json HTTP/1.1\r\n\r\n");
	});
	std::this_thread::sleep_for(300ms); // the request is queued, nobody polls
	webws_svr_close(svr_);
	svr_ = nullptr;
	ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
	http_resp r = fut.get();
	EXPECT_EQ(r.status, 503);
	EXPECT_EQ(r.body, "Service Unavailable");
	EXPECT_EQ(seen_.calls, 0);
	EXPECT_EQ(task_count(), tasks_before_);
}

TEST(Webws, ListenFailures)
{
	// A port that is taken.
	int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	ASSERT_EQ(listen(busy, 1), 0);
	socklen_t len = sizeof a;
	getsockname(busy, reinterpret_cast<sockaddr *>(&a), &len);
	const std::string taken = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ws";

	for (const std::string &url : {taken, std::string("http://127.0.0.1/ws"), std::string("ftp://1.2.3.4:80"),
				       std::string("http://localhost:4000/ws"), std::string("http://127.0.0.1:70000/ws")}) {
		SCOPED_TRACE(url);
		testing::internal::CaptureStdout();
		webws_svr *s = webws_svr_create_with_http(url.c_str(), test_handler, nullptr);
		std::string out = testing::internal::GetCapturedStdout();
		EXPECT_EQ(s, nullptr);
		EXPECT_EQ(out, "[webws] Could not listen on '" + url + "'\n");
		webws_svr_close(s);
	}
	close(busy);
}

TEST(Webws, SplitUrl)
{
	struct tc {
		const char *url;
		int rv;
		const char *listen;
		const char *path;
	};
	const tc cases[] = {
		{"http://0.0.0.0:4000/ws", 0, "0.0.0.0:4000", "/ws"},
		{"http://0.0.0.0:4000", 0, "0.0.0.0:4000", ""},
		{"ws://127.0.0.1:0/a/b", 0, "127.0.0.1:0", "/a/b"},
		{"http://0.0.0.0:65536/ws", -1, "", ""},
		{"http://0.0.0.0:/ws", -1, "", ""},
		{"http://0.0.0.0:80x", -1, "", ""},
		{"http://host:80/", -1, "", ""},
		{"0.0.0.0:4000/ws", -1, "", ""},
	};
	for (const tc &c : cases) {
		SCOPED_TRACE(c.url);
		char listen[64] = "", path[64] = "";
		EXPECT_EQ(webws_split_url(c.url, listen, sizeof listen, path, sizeof path), c.rv);
		if (c.rv == 0) {
			EXPECT_STREQ(listen, c.listen);
			EXPECT_STREQ(path, c.path);
		}
	}
}

TEST(Webws, GlobMatch)
{
	struct tc {
		const char *pat;
		const char *str;
		bool match;
	};
	const tc cases[] = {
		{"/ws", "/ws", true},     {"/ws", "/ws/", false},       {"/ws", "/wss", false},
		{"/ws", "/w", false},     {"/w?", "/ws", true},         {"/w?", "/w", false},
		{"/ws/*", "/ws/a", true}, {"/ws/*", "/ws/a/b", false},  {"/ws/#", "/ws/a/b", true},
		{"/*/x", "/a/x", true},   {"/*/x", "/a/b/x", false},    {"/#/x", "/a/b/x", true},
		{"*", "", true},          {"#", "", true},              {"", "", true},
		{"", "/", false},         {"/*b*b", "/abab", true},     {"/*b*b", "/abac", false},
	};
	for (const tc &c : cases) {
		SCOPED_TRACE(std::string(c.pat) + " ~ " + c.str);
		EXPECT_EQ(webws_glob_match(c.pat, strlen(c.pat), c.str, strlen(c.str)), c.match);
	}
}

} // namespace
