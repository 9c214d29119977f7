# SPDX-License-Identifier: MIT
# Cross-building for armhf with Debian's crossbuild-essential-armhf and the
# :armhf -dev packages (dpkg --add-architecture armhf); build-time tools and
# tests run under qemu-user (Debian qemu-user):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# No -L: the loader and the C library both come from the multiarch libc6:armhf
# (the cross package's loader with the multiarch libc.so.6 can abort).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
