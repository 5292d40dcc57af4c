// Test support: the control board's end of a serial line. A pseudo-terminal in raw mode
// whose slave path a program under test opens as its serial device, and a thread that
// cuts what the program writes into frames and hands each to the test's board.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using board_bytes = std::vector<uint8_t>;

// A board frame: 7B, A0 + length, op, type, payload, check byte, 7D.
board_bytes board_frame(uint8_t op, uint8_t type, const board_bytes &payload);

class board_pty {
public:
	// Called on the line's thread with every whole frame the program wrote, and with
	// every byte that cannot start a frame as a "frame" of its own, so that a board
	// which records what it received shows line noise too.
	using frame_fn = std::function<void(const board_bytes &frame)>;
	// Called on the line's thread at least every 5 ms, for boards that change on
	// their own (a move that ends).
	using idle_fn = std::function<void()>;

	board_pty();
	~board_pty();
	board_pty(const board_pty &) = delete;
	board_pty &operator=(const board_pty &) = delete;

	// The line exists (the pseudo-terminal could be opened).
	bool ok() const { return master_ >= 0; }
	const std::string &path() const { return path_; }

	// Starts the thread; separate from construction so that the board owning the line
	// is complete before its handlers run.
	void start(frame_fn on_frame, idle_fn on_idle = {});
	// Stops and joins the thread (the destructor does it too); the line stays open.
	void stop();
	// Writes bytes to the program as they are.
	void write_raw(const board_bytes &b);

private:
	void run();

	int master_ = -1;
	// Held open so that the master stays usable while the program has the line closed.
	int slave_ = -1;
	std::string path_;
	frame_fn on_frame_;
	idle_fn on_idle_;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};
