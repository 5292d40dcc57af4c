// Helpers of the fuzz entry points: invariant checks that stop the run, input split
// into receive-sized chunks, and a scratch directory for modules that use files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

struct qor_config;

// An invariant of the module under test; a failure is a finding, reported like a crash
// so that the fuzzer saves the input.
#define FUZZ_CHECK(cond)                                                                            \
	do {                                                                                        \
		if (!(cond)) {                                                                      \
			std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
			std::abort();                                                               \
		}                                                                                   \
	} while (0)

// Receive sizes drawn from one control byte: a peer's bytes arrive cut anywhere, and
// the cuts are where reassembly faults hide. The low 4 bits set the largest chunk
// (2^k bytes, k = 0 gives single bytes), the high bits seed the sequence.
class fuzz_chunks {
public:
	explicit fuzz_chunks(uint8_t ctl) : max_(size_t{1} << (ctl & 0x0F)), s_(ctl >> 4 | 0x100u) {}

	// The size of the next receive, 1..max, never more than `left`.
	size_t next(size_t left)
	{
		s_ = s_ * 1103515245u + 12345u;
		size_t n = 1 + (s_ >> 8) % max_;
		return n < left ? n : left;
	}

private:
	size_t max_;
	uint32_t s_;
};

// A directory of this process for modules that read or write files, on a memory file
// system where one exists (the configuration is synced on every save), or inside
// $QOR_FUZZ_SCRATCH when set. Made on first use, removed with its files at a normal exit.
const std::string &fuzz_scratch_dir();

// Two configuration records hold the same values, compared field by field (the record
// has padding, which a load need not preserve). Doubles compare bit for bit when
// `exact`, else as equal as a save and a load through JSON text keep them.
bool fuzz_same_config(const qor_config &a, const qor_config &b, bool exact);
