# x86 (32-bit, little-endian). Run under qemu-i386 even where the kernel
# runs i386 code itself, so that every machine tests it the same way.
#   cmake -S . -B build-i686 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ELFPARE_CROSS_TRIPLE i686-linux-gnu)
set(ELFPARE_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
