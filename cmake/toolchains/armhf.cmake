# ARM hard-float (32-bit, little-endian).
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armhf)
set(ELFPARE_CROSS_TRIPLE arm-linux-gnueabihf)
set(ELFPARE_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
