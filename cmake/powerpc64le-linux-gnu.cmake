# SPDX-License-Identifier: MIT
# Cross-building for ppc64el with Debian's crossbuild-essential-ppc64el and the
# :ppc64el -dev packages (dpkg --add-architecture ppc64el); build-time tools and
# tests run under qemu-user (Debian qemu-user):
#   cmake -S . -B build-ppc64el -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc64le-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CMAKE_LIBRARY_ARCHITECTURE powerpc64le-linux-gnu)
set(CMAKE_C_COMPILER powerpc64le-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc64le-linux-gnu-g++)
# No -L: the loader and the C library both come from the multiarch libc6:ppc64el
# (the cross package's loader with the multiarch libc.so.6 can abort).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc64le)
# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")
