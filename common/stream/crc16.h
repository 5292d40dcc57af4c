// CRC-16/MODBUS of the stream packets (reflected 0x8005, start 0xFFFF, no final XOR).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t CRC16_INIT = 0xFFFF;

// Table form of the reflected polynomial 0xA001, indexed by (crc ^ byte) & 0xFF.
extern const uint16_t CRC16_TABLE[256];

// Continues a CRC over n more bytes; a packet's CRC is built in pieces when its
// parts are not contiguous (the camera packet's header and JPEG bytes).
uint16_t crc16_update(uint16_t crc, const uint8_t *p, size_t n);

inline uint16_t crc16(const uint8_t *p, size_t n)
{
	return crc16_update(CRC16_INIT, p, n);
}
