# 64-bit PowerPC, big-endian.
#   cmake -S . -B build-ppc64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/ppc64.cmake
set(CMAKE_SYSTEM_PROCESSOR ppc64)
set(ELFPARE_CROSS_TRIPLE powerpc64-linux-gnu)
set(ELFPARE_CROSS_QEMU qemu-ppc64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
