// Test support: loopback clients for the programs' HTTP and TCP ports.
#pragma once

#include <string>

struct http_reply {
	int status = -1; // -1: no reply (connect or read failed)
	std::string headers;
	std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:port with "Connection: close"; waits at
// most timeout_ms for the whole reply.
http_reply http_request(int port, const std::string &method, const std::string &path,
			const std::string &body = "", int timeout_ms = 3000);

// A blocking TCP connection to 127.0.0.1:port, or -1.
int tcp_connect(int port, int timeout_ms = 2000);
// Reads what arrives within timeout_ms (until at least `want` bytes, or the
// peer closes). Appends to `out`; returns false when the peer closed.
bool tcp_read_some(int fd, std::string &out, size_t want, int timeout_ms);
// A free TCP port on the loopback address, for servers started by a test.
int free_tcp_port();
// A socket bound to an ephemeral port of 127.0.0.1, listening when `listening`
// (bound but not listening, connects to it are refused). *port receives the port,
// 0 on failure. Returns the descriptor (close-on-exec) or -1.
int tcp_bind_loopback(bool listening, int *port);

// Opens a WebSocket on 127.0.0.1:port and path; returns the descriptor (with
// a receive time-out of timeout_ms) after a 101 answer, or -1.
int ws_connect(int port, const std::string &path, int timeout_ms = 5000);

// One whole message from the server: a single unfragmented frame (servers do
// not mask). False on a time-out, a closed peer or a frame over 64 MiB.
struct ws_message {
	int opcode = 0; // 1 text, 2 binary, 8 close, ...
	std::string payload;
};
bool ws_read_message(int fd, ws_message *m);
