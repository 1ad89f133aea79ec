# MIPS (32-bit, big-endian).
#   cmake -S . -B build-mips -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips.cmake
set(CMAKE_SYSTEM_PROCESSOR mips)
set(ELFPARE_CROSS_TRIPLE mips-linux-gnu)
set(ELFPARE_CROSS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
