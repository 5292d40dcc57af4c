// The page's static files: which URL paths reach which files, and that they are
// answered by the web library's threads with the right type while nobody polls.
#include "testnet.h"
#include "testproc.h"
#include "webfiles.h"
#include "webws.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// Mounts map a URL prefix to a folder; a path is refused when it climbs with dot segments, plain
// or escaped, escapes a slash, backslash or NUL, has a broken escape or an empty segment, ends in
// a slash below the mount root, or matches no mount; a query is dropped and %41 decodes to A.
TEST(WebfilesResolve, PathsAndEscapes)
{
	webfiles wf;
	// The second prefix extends the first, so the longest matching prefix must be chosen.
	wf.mounts = {{"/ui/", "/w"}, {"/ui/three/", "/t"}};
	const struct {
		const char *uri;
		const char *want; // "" = refused
	} cases[] = {
		{"/ui/", "/w/index.html"},
		{"/ui/app.js", "/w/app.js"},
		{"/ui/app.js?v=2", "/w/app.js"},
		{"/ui/%41pp.js", "/w/App.js"},
		{"/ui/img/a.png", "/w/img/a.png"},
		{"/ui/three/build/three.module.js", "/t/build/three.module.js"}, // longest prefix wins
		{"/ui/three/", "/t/index.html"},
		{"/ui/../etc/passwd", ""},
		{"/ui/img/../../x", ""},
		{"/ui/%2e%2e/x", ""},
		{"/ui/./app.js", ""},
		{"/ui/a%2fb", ""},
		{"/ui/a%5cb", ""},
		{"/ui/a%00b", ""},
		{"/ui/a%zz", ""},
		{"/ui/a%4", ""},
		{"/ui/a//b", ""},
		{"/ui/img/", ""},
		{"/ui", ""},
		{"/api/device_status", ""},
		{"/", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(webfiles_resolve(&wf, c.uri), c.want) << c.uri;
}

// The type follows the extension; "/w/js" has no dot, so it falls to application/octet-stream.
TEST(WebfilesType, ByExtension)
{
	EXPECT_STREQ(webfiles_content_type("/w/index.html"), "text/html; charset=utf-8");
	EXPECT_STREQ(webfiles_content_type("/w/app.js"), "text/javascript; charset=utf-8");
	EXPECT_STREQ(webfiles_content_type("/w/style.css"), "text/css; charset=utf-8");
	EXPECT_STREQ(webfiles_content_type("/w/a.png"), "image/png");
	EXPECT_STREQ(webfiles_content_type("/w/js"), "application/octet-stream");
}

// The first argument is the program's path and the second an override folder: a non-empty override
// is returned only if it holds index.html and otherwise yields "", an empty one counts as unset,
// and then the installed folder under ../share wins over the build tree's ../../www; results keep
// their ".." parts.
TEST(WebfilesRoot, EnvThenInstalledThenBuildTree)
{
	test_dir d;
	ASSERT_EQ(mkdir(d.file("usr").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(d.file("usr/bin").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(d.file("usr/share").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(d.file("usr/share/qor-station").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(d.file("usr/share/qor-station/www").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(d.file("www").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(d.file("build").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(d.file("build/bin").c_str(), 0755), 0);
	// Only folders holding index.html count.
	EXPECT_EQ(webfiles_find_root(d.file("usr/bin/ctrlweb").c_str(), nullptr), "");
	ASSERT_TRUE(write_file(d.file("usr/share/qor-station/www/index.html"), "i"));
	ASSERT_TRUE(write_file(d.file("www/index.html"), "b"));
	EXPECT_EQ(webfiles_find_root(d.file("usr/bin/ctrlweb").c_str(), nullptr),
		  d.file("usr/bin/../share/qor-station/www"));
	EXPECT_EQ(webfiles_find_root(d.file("build/bin/ctrlweb").c_str(), ""), d.file("build/bin/../../www"));
	EXPECT_EQ(webfiles_find_root(d.file("build/bin/ctrlweb").c_str(), d.file("www").c_str()), d.file("www"));
	EXPECT_EQ(webfiles_find_root(d.file("build/bin/ctrlweb").c_str(), d.file("build").c_str()), "");
}

// Counts every call to the API handler; reset in each SetUp because it outlives single tests.
std::atomic<int> g_api_calls{0};

// Answers only "/", declining every other URI so the library replies 404.
bool api_handler(webws_http_req *req, webws_reply_fn reply)
{
	g_api_calls++;
	if (strcmp(req->uri, "/") != 0)
		return false;
	reply(req, 200, "Content-Type: application/json\r\n", "{\"code\":0}");
	return true;
}

// A server with the page mounted; nobody polls unless a test does.
class WebfilesServe : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(write_file(dir_.file("index.html"), "<!doctype html><p>page</p>"));
		ASSERT_TRUE(write_file(dir_.file("app.js"), "export const x = 1;\n"));
		ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
		// secret_ is a separate, unmounted folder, the target of the escape cases below.
		ASSERT_TRUE(write_file(secret_.file("secret.txt"), "secret"));
		// A link inside the folder stays usable (the 3-D library's build folder
		// is made of links), a name that climbs out never is.
		ASSERT_EQ(symlink(dir_.file("app.js").c_str(), dir_.file("link.js").c_str()), 0);
		wf_.mounts = {{"/ui/", dir_.path()}};
		// Port 0 lets the system choose; webws_svr_port reads back the one bound.
		svr_ = webws_svr_create_with_http("http://127.0.0.1:0/ws", api_handler, nullptr);
		ASSERT_NE(svr_, nullptr);
		port_ = webws_svr_port(svr_);
		// webfiles_direct, with wf_ as its context, answers file requests before the API handler
		// is consulted.
		webws_svr_set_direct(svr_, webfiles_direct, &wf_);
		g_api_calls = 0;
	}
	void TearDown() override { webws_svr_close(svr_); }

	test_dir dir_, secret_;
	webfiles wf_;
	webws_svr *svr_ = nullptr;
	int port_ = 0;
};

// Nothing polls here, yet every case gets its answer, misses and refusals included, and the API
// handler is never reached.
TEST_F(WebfilesServe, FilesAnswerWithoutThePoller)
{
	const struct {
		const char *path;
		int status;
		const char *type;
		const char *body;
	} cases[] = {
		{"/ui/", 200, "text/html; charset=utf-8", "<!doctype html><p>page</p>"},
		{"/ui/app.js", 200, "text/javascript; charset=utf-8", "export const x = 1;\n"},
		{"/ui/link.js", 200, "text/javascript; charset=utf-8", "export const x = 1;\n"},
		{"/ui/missing.js", 404, nullptr, "Not Found"},
		{"/ui/sub", 404, nullptr, "Not Found"}, // a folder is no file
		{"/ui/../secret.txt", 404, nullptr, "Not Found"},
		{"/ui/%2e%2e/secret.txt", 404, nullptr, "Not Found"},
	};
	for (const auto &c : cases) {
		http_reply r = http_request(port_, "GET", c.path);
		EXPECT_EQ(r.status, c.status) << c.path;
		EXPECT_EQ(r.body, c.body) << c.path;
		if (c.type != nullptr) {
			// Matching the whole header line with its CRLF keeps a longer type from passing.
			EXPECT_NE(r.headers.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos)
				<< c.path << r.headers;
		}
	}
	EXPECT_EQ(g_api_calls.load(), 0);
}

TEST_F(WebfilesServe, EverythingElseStillGoesToTheApi)
{
	std::atomic<bool> stop{false};
	// The API handler runs only when polled, so this thread polls until the three requests are
	// done.
	std::thread poller([&] {
		while (!stop)
			webws_svr_poll(svr_, 5);
	});
	http_reply root = http_request(port_, "GET", "/");
	http_reply post = http_request(port_, "POST", "/ui/app.js", "{}");
	http_reply other = http_request(port_, "GET", "/uix");
	stop = true;
	poller.join();
	EXPECT_EQ(root.status, 200);
	EXPECT_EQ(root.body, "{\"code\":0}");
	EXPECT_EQ(post.status, 404); // only GET and HEAD are files
	EXPECT_EQ(other.status, 404);
	// The POST to a file path and "/uix", which lacks the mount's trailing slash, both reach the
	// API handler along with "/", three calls in all.
	EXPECT_EQ(g_api_calls.load(), 3);
}

} // namespace
