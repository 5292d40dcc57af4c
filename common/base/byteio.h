// Byte-order helpers for the wire and device records: every field is stored
// byte by byte, so that no layout depends on the host's order, alignment or padding.
#pragma once

#include <bit>
#include <cstdint>

inline void le_put16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}

inline void le_put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void le_put64(uint8_t *p, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t le_get16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t le_get32(const uint8_t *p)
{
	uint32_t v = 0;
	for (int i = 3; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

inline uint64_t le_get64(const uint8_t *p)
{
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

// Signed fields travel as their two's-complement bit pattern.
inline void le_puti32(uint8_t *p, int32_t v) { le_put32(p, static_cast<uint32_t>(v)); }
inline void le_puti64(uint8_t *p, int64_t v) { le_put64(p, static_cast<uint64_t>(v)); }
inline int32_t le_geti32(const uint8_t *p) { return static_cast<int32_t>(le_get32(p)); }
inline int64_t le_geti64(const uint8_t *p) { return static_cast<int64_t>(le_get64(p)); }
inline void le_putf64(uint8_t *p, double v) { le_put64(p, std::bit_cast<uint64_t>(v)); }
inline double le_getf64(const uint8_t *p) { return std::bit_cast<double>(le_get64(p)); }

inline void be_put16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}

inline void be_put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline uint16_t be_get16(const uint8_t *p)
{
	return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
