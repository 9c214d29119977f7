# SPDX-License-Identifier: MIT
# Cross-building for s390x with Debian's crossbuild-essential-s390x and the
# target's library packages unpacked into a private tree (cmake/private-tree.cmake;
# .ci/architectures makes it); build-time tools and tests run under qemu-user:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake \
#     -DSPINPIX_TARGET_TREE=/path/to/tree
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(SPINPIX_QEMU qemu-s390x)
include("${CMAKE_CURRENT_LIST_DIR}/private-tree.cmake")
