# Cross build for 64-bit Arm Linux with Debian's cross compiler and arm64
# multiarch libraries; tests run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Run with the multiarch loader and C library (libc6:arm64 under /lib), not
# the cross toolchain's copy under /usr/aarch64-linux-gnu: with that one
# (libc6-arm64-cross 2.36-8cross1) under qemu-user 7.2 a dynamically linked
# program hangs in pthread_create. "/" also turns off qemu's path rewriting,
# so the tests see the same /dev and /sys as native code.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
