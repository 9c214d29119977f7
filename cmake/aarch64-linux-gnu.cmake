# SPDX-License-Identifier: MIT
# Cross-building for arm64 with Debian's crossbuild-essential-arm64 and the
# :arm64 -dev packages (dpkg --add-architecture arm64); build-time tools and
# tests run under qemu-user (Debian qemu-user):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# No -L: the loader and the C library both come from the multiarch
# libc6:arm64 (the cross package's loader with the multiarch libc.so.6 can
# abort).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
