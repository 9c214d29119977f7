# SPDX-License-Identifier: MIT
# Cross-building for armel with Debian's crossbuild-essential-armel and the
# target's library packages unpacked into a private tree (cmake/private-tree.cmake;
# .ci/architectures makes it); build-time tools and tests run under qemu-user:
#   cmake -S . -B build-armel -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake \
#     -DSPINPIX_TARGET_TREE=/path/to/tree
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(SPINPIX_QEMU qemu-arm)
include("${CMAKE_CURRENT_LIST_DIR}/private-tree.cmake")
