// The station's identity as the API reports it: the serial suffix derived from
// the SoC's one-time-programmable memory, and the stored network address.
#pragma once

#include <cstddef>
#include <string>

// Where the OTP memory is read. The environment variable QOR_OTP_FILE names
// another file instead (tests, and boards whose nvmem node is elsewhere).
constexpr const char *DEVIDENT_OTP_PATH = "/sys/bus/nvmem/devices/rockchip-otp0/nvmem";
constexpr const char *DEVIDENT_OTP_ENV = "QOR_OTP_FILE";
constexpr size_t DEVIDENT_OTP_READ = 128;

constexpr const char *DEVIDENT_DEFAULT_HOME = "/home/kiro";
constexpr const char *DEVIDENT_NETWORK_FILE = ".ip";
constexpr const char *DEVIDENT_DEFAULT_NETWORK = "192.168.0.100/24";

// The six upper-case hex digits of the serial suffix: the last three bytes of
// the MD5 digest of up to 128 bytes of OTP memory, or "000000" when the
// memory cannot be opened.
std::string devident_serial_suffix(void);

// The path of the network file: ".ip" in $HOME, or in /home/kiro.
std::string devident_network_path(void);

// The network setting: the first line of the network file that is neither
// empty nor a comment (at most 63 characters), else "192.168.0.100/24".
std::string devident_network(void);
