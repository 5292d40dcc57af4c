// Realistic inputs for the benchmarks and the fuzz seeds: a room as the lidar sees it,
// the frames it sends, and the encoder history of a turning head.
//
// Everything here is deterministic (a fixed pseudo-random sequence), so two runs
// measure the same bytes and the seed corpus can be written again bit for bit.
#pragma once

#include "base/queue.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The station's lidar: 22 point-data frames of 49 points per scan, 0.25 degree apart,
// 20 scans per second.
constexpr int BENCHDATA_SEGMS = 22;
constexpr int BENCHDATA_POINTS = 49;
constexpr uint16_t BENCHDATA_STEP = 2500; // 1/10000 degree
constexpr int BENCHDATA_SCANS_PER_S = 20;
// 22 header bytes, 4 per point, 10 trailer bytes and the checksum.
constexpr size_t BENCHDATA_FRAME_LEN = 22 + 4 * BENCHDATA_POINTS + 10 + 1;

// Appends the 22 point-data frames of scan `scan` to `out`. Distances are those of a
// 4 m x 6 m room with a few millimetres of noise; about one point in thirty has no
// return (distance 0), as with glass or a far doorway.
void benchdata_scan_frames(uint16_t scan, std::vector<uint8_t> *out);

// Appends one point-data frame of `count` points of segment `segm` (the rest as above).
void benchdata_frame(uint16_t scan, uint8_t segm, uint16_t count, std::vector<uint8_t> *out);

// Fills `history` (empty on entry) with `n` enc_rec records of a head turning at
// `deg_per_s` on an encoder of `spr` steps per revolution, one record every
// `interval_us` from `t0_us` on both clocks (realtime = monotonic + `real_off_us`).
// The records are freed with benchdata_free_history.
void benchdata_history(local_queue *history, int n, int64_t interval_us, double deg_per_s, int32_t spr,
		       uint64_t t0_us, int64_t real_off_us);
void benchdata_free_history(local_queue *history);
