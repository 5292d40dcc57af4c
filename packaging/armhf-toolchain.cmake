# The board: 32-bit ARM (hard float) Linux, built with Debian's cross compiler against the
# armhf development packages installed side by side (dpkg multiarch). With qemu-user on the
# build host the test programs run too, so the unit tests check the 32-bit sizes of long,
# size_t and time_t on every change.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# The armhf libraries live in /usr/lib/arm-linux-gnueabihf; never link a host library.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QOR_QEMU_ARM qemu-arm)
if(QOR_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QOR_QEMU_ARM})
endif()
