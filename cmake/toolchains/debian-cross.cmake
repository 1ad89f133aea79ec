# Shared part of the toolchain files: Debian's cross compiler for the GNU
# triple ELFPARE_CROSS_TRIPLE (packages g++-<triple>, with its C library in
# /usr/<triple>), and the qemu-user program ELFPARE_CROSS_QEMU (package
# qemu-user) that runs the target's programs on this machine, so that ctest
# in the build runs the tests there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ELFPARE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ELFPARE_CROSS_TRIPLE}-g++)

# Libraries and headers for the target only; programs (python, lit, the
# LLVM tools the tests use) from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ELFPARE_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L lets the dynamically linked test programs find the target's loader and
# libraries; the static program needs none of it.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${ELFPARE_CROSS_QEMU} -L /usr/${ELFPARE_CROSS_TRIPLE})

# One self-contained program to copy to the board.
set(ELFPARE_STATIC ON CACHE BOOL "Link elfpare statically")
