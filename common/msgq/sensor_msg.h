// The control records exchanged between ctrlweb and sensorhub, and their wire codecs.
//
// Both records travel as fixed-size little-endian byte images. The structs below
// are the in-memory form only: their layout is never sent; the codecs write and
// read every field at its wire offset.
#pragma once

#include <cstddef>
#include <cstdint>

// Operations of a sensor_request.
enum : uint32_t {
	SENSOR_OP_STATUS = 0,   // no effect; the reply carries the state
	SENSOR_OP_SET_COLL = 1, // collection switch := coll (0 off, other on)
	SENSOR_OP_SET_ZERO = 2, // zero angle := zero_degs
	SENSOR_OP_RESERVED = 3, // answered with 501 "Not implemented"
};

constexpr size_t SENSOR_REQUEST_SIZE = 16;
constexpr size_t SENSOR_REPLY_SIZE = 192;
constexpr size_t SENSOR_REPLY_TEXT_SIZE = 32;

// Wire image (offsets): 0 opcode u32, 4 reserved (0), 8 argument: an i32 for
// SENSOR_OP_SET_COLL (12..15 zero), a double for SENSOR_OP_SET_ZERO, zero otherwise.
struct sensor_request {
	uint32_t opcode = SENSOR_OP_STATUS;
	int32_t coll = 0;       // argument of SENSOR_OP_SET_COLL
	double zero_degs = 0.0; // argument of SENSOR_OP_SET_ZERO, degrees
};

// Wire offsets in the comments; every byte not listed is zero.
struct sensor_reply {
	int64_t ts_us = 0;                     //   0 monotonic time the reply was built
	uint32_t opcode = 0;                   //   8 opcode of the request, echoed
	int32_t status = 0;                    //  12 0, 400 or 501
	char text[SENSOR_REPLY_TEXT_SIZE] = {}; // 16 status text, zero-terminated
	int32_t coll_ctl = 0;                  //  48 collection switch after the request
	int32_t enc_active = 0;                //  52
	uint32_t pulses_per_revolution = 0;    //  56
	uint32_t steps_per_period = 0;         //  60
	uint32_t enc_last_s = 0;               //  64 monotonic second of the last encoder data
	double angle_degs = 0.0;               //  72 head angle now
	double zero_degs = 0.0;                //  80 zero angle, within [-180, 180]
	int32_t ldr_active = 0;                //  88
	uint32_t ldr_last_s = 0;               //  92
	int32_t cam_active = 0;                //  96
	uint32_t cam_last_s = 0;               // 100
	double p_offset_hori = 0.0;            // 104
	double p_offset_vert = 0.0;            // 112
	double p_rot[9] = {};                  // 120 row order
};

// The whole answer to a message that is not SENSOR_REQUEST_SIZE bytes long:
// "Invalid Request" and its terminating zero.
extern const uint8_t sensor_invalid_request[SENSOR_REQUEST_SIZE];

void sensor_request_encode(const sensor_request &req, uint8_t out[SENSOR_REQUEST_SIZE]);
// Returns 0, or -1 when len is not SENSOR_REQUEST_SIZE (req is then untouched).
// Both argument fields are read from offset 8; the opcode says which one counts.
int sensor_request_decode(const uint8_t *buf, size_t len, sensor_request *req);

// The text is cut to 31 characters so that it stays zero-terminated on the wire.
void sensor_reply_encode(const sensor_reply &rep, uint8_t out[SENSOR_REPLY_SIZE]);
// Returns 0, or -1 when len is not SENSOR_REPLY_SIZE (rep is then untouched).
// The decoded text is always zero-terminated, whatever the peer sent.
int sensor_reply_decode(const uint8_t *buf, size_t len, sensor_reply *rep);
