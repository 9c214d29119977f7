# SPDX-License-Identifier: MIT
# Cross-building for mips64el with Debian's crossbuild-essential-mips64el and the
# target's library packages unpacked into a private tree (cmake/private-tree.cmake;
# .ci/architectures makes it); build-time tools and tests run under qemu-user:
#   cmake -S . -B build-mips64el -DCMAKE_TOOLCHAIN_FILE=cmake/mips64el-linux-gnuabi64.cmake \
#     -DSPINPIX_TARGET_TREE=/path/to/tree
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(CMAKE_LIBRARY_ARCHITECTURE mips64el-linux-gnuabi64)
set(CMAKE_C_COMPILER mips64el-linux-gnuabi64-gcc)
set(CMAKE_CXX_COMPILER mips64el-linux-gnuabi64-g++)
set(SPINPIX_QEMU qemu-mips64el)
include("${CMAKE_CURRENT_LIST_DIR}/private-tree.cmake")
