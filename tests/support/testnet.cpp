// Test support: loopback HTTP and TCP clients.
#include "testnet.h"

#include "base/clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int tcp_connect(int port, int timeout_ms)
{
	// The do-while always makes at least one attempt, even with timeout 0. Each refused connect is
	// retried after 20 ms until the deadline.
	int64_t deadline = qor_mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
	do {
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return -1;
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(port));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0)
			return fd;
		close(fd);
		qor_sleep_us(20000);
	} while (qor_mono_us() < deadline);
	return -1;
}

bool tcp_read_some(int fd, std::string &out, size_t want, int timeout_ms)
{
	int64_t deadline = qor_mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
	size_t start = out.size();
	for (;;) {
		// Returns true both when `want` new bytes arrived and on the time-out. False comes only
		// from a read of 0 or an error, which is a closed peer. With want 0 it returns at once.
		int64_t left = (deadline - qor_mono_us()) / 1000;
		if (left <= 0 || out.size() - start >= want)
			return true;
		struct pollfd p = {fd, POLLIN, 0};
		int r = poll(&p, 1, static_cast<int>(left));
		if (r <= 0)
			continue;
		char buf[65536];
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			return false;
		out.append(buf, static_cast<size_t>(n));
	}
}

http_reply http_request(int port, const std::string &method, const std::string &path, const std::string &body,
			int timeout_ms)
{
	http_reply rep;
	int fd = tcp_connect(port, timeout_ms);
	if (fd < 0)
		return rep;
	std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
	// The body headers are sent for any non-empty body and always for POST, so an empty POST still
	// carries Content-Length: 0.
	if (!body.empty() || method == "POST")
		req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
	req += "\r\n" + body;
	size_t off = 0;
	// Loops over short sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A
	// failed send stops writing, but the reply is still read.
	while (off < req.size()) {
		ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
		if (n <= 0)
			break;
		off += static_cast<size_t>(n);
	}
	// Read until the reply is complete by its Content-Length, the peer
	// closes (Connection: close), or the time-out.
	std::string raw;
	int64_t deadline = qor_mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
	while (qor_mono_us() < deadline) {
		// Each pass waits up to 50 ms for at least one byte. A false result means the peer closed,
		// and the reply is then complete.
		if (!tcp_read_some(fd, raw, 1, 50))
			break;
		size_t end = raw.find("\r\n\r\n");
		if (end == std::string::npos)
			continue;
		size_t cl = raw.find("Content-Length:");
		if (cl == std::string::npos)
			cl = raw.find("content-length:");
		// The offset 15 is the length of "Content-Length:", and strtoul skips the space after it.
		// Example: headers end at 40 and Content-Length: 5, so the loop stops once raw holds 49
		// bytes. Other casings are not matched, and such replies end on close or deadline.
		if (cl != std::string::npos && cl < end &&
		    raw.size() - (end + 4) >= std::strtoul(raw.c_str() + cl + 15, nullptr, 10))
			break;
	}
	close(fd);
	size_t hdr_end = raw.find("\r\n\r\n");
	if (raw.compare(0, 5, "HTTP/") != 0 || hdr_end == std::string::npos)
		return rep;
	// The status is the number after the first space. "HTTP/1.1 200 OK" gives 200.
	rep.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
	rep.headers = raw.substr(0, hdr_end);
	rep.body = raw.substr(hdr_end + 4);
	return rep;
}

int tcp_bind_loopback(bool listening, int *port)
{
	*port = 0;
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(a);
	// Binding to port 0 lets the kernel choose the port, which getsockname then reports; the
	// backlog is 8.
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && (!listening || listen(fd, 8) == 0) &&
	    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
		*port = ntohs(a.sin_port);
		return fd;
	}
	close(fd);
	return -1;
}

int free_tcp_port()
{
	int port;
	int fd = tcp_bind_loopback(false, &port);
	if (fd >= 0)
		close(fd);
	return fd >= 0 ? port : -1;
}

int ws_connect(int port, const std::string &path, int timeout_ms)
{
	int fd = tcp_connect(port, timeout_ms);
	if (fd < 0)
		return -1;
	// Milliseconds split into seconds and microseconds: 2500 gives {2, 500000}.
	timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	// The fixed key and the fixed Sec-WebSocket-Accept value checked below belong together;
	// changing one requires changing the other.
	const std::string req = "GET " + path +
				" HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
				"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
	if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
		close(fd);
		return -1;
	}
	// Byte by byte: a frame may follow the headers at once.
	std::string head;
	char c;
	// One byte per recv leaves any frame data after the blank line unread. The loop also ends on
	// the receive time-out or a close.
	while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
		head += c;
	if (head.compare(0, 12, "HTTP/1.1 101") != 0 ||
	    head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos) {
		close(fd);
		return -1;
	}
	return fd;
}

namespace {

// Repeats recv over short reads. It fails on error, on the socket's receive time-out, or on a
// close before n bytes.
bool recv_exact(int fd, void *p, size_t n)
{
	auto *b = static_cast<char *>(p);
	while (n > 0) {
		const ssize_t r = recv(fd, b, n, 0);
		if (r <= 0)
			return false;
		b += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

} // namespace

bool ws_read_message(int fd, ws_message *m)
{
	unsigned char h[2];
	if (!recv_exact(fd, h, 2))
		return false;
	// The mask bit is cleared and no mask key is read. 126 means a 2-byte big-endian length
	// follows and 127 an 8-byte one: 7E 01 00 gives 256. The FIN bit is not checked.
	uint64_t len = h[1] & 0x7f;
	if (len >= 126) {
		unsigned char ext[8];
		const size_t n = len == 126 ? 2 : 8;
		if (!recv_exact(fd, ext, n))
			return false;
		len = 0;
		for (size_t i = 0; i < n; i++)
			len = (len << 8) | ext[i];
	}
	// Checked before resize, so a huge declared length allocates nothing.
	if (len > (64u << 20))
		return false;
	m->opcode = h[0] & 0x0f;
	m->payload.resize(static_cast<size_t>(len));
	return len == 0 || recv_exact(fd, m->payload.data(), static_cast<size_t>(len));
}
