// The emulated angle encoder: "/dev/tachio-encoder" backed by a feed socket.
//
// The feed sends one 20-byte configuration record on every connection, then 69-byte event
// records. The configuration is taken at open and served by the get-config ioctl; read()
// hands out whole event records only.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char *kDevsimEncoderPath = "/dev/tachio-encoder";
inline constexpr size_t kDevsimEncoderConfigSize = 20;
inline constexpr size_t kDevsimEncoderEventSize = 69;
inline constexpr uint32_t kDevsimEncoderGetConfig = 0x8014650A;

// Connects to the feed at socket_path, takes its configuration and registers the device.
// Returns the program's descriptor or a negative errno (the connect's, -EIO when the feed
// closes before its configuration, -ETIMEDOUT when it never sends it).
int devsim_encoder_open(const char *socket_path, int flags);
