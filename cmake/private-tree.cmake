# SPDX-License-Identifier: MIT
# Included by the toolchain files of targets whose libraries cannot be
# installed as multiarch packages beside the host's (.ci/architectures says
# why): their Debian library packages are unpacked into a private tree,
# SPINPIX_TARGET_TREE (a cache variable, or the environment variable of that
# name), which has the target's /lib and /usr laid out as on the target.
# The cross compiler keeps its own C library headers and start files; the
# tree gives every other header and library, and at run time the loader and
# the C library as well, both from the tree's libc6. Needs
# CMAKE_LIBRARY_ARCHITECTURE and SPINPIX_QEMU set first.
if(NOT SPINPIX_TARGET_TREE)
  set(SPINPIX_TARGET_TREE "$ENV{SPINPIX_TARGET_TREE}")
endif()
if(NOT IS_DIRECTORY "${SPINPIX_TARGET_TREE}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  message(FATAL_ERROR "SPINPIX_TARGET_TREE must name an unpacked tree of the "
          "target's library packages (.ci/architectures makes one)")
endif()
set(SPINPIX_TARGET_TREE "${SPINPIX_TARGET_TREE}" CACHE PATH
    "Unpacked library packages of the target")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SPINPIX_TARGET_TREE)

set(CMAKE_FIND_ROOT_PATH "${SPINPIX_TARGET_TREE}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the tree's .pc files and puts the tree before their paths,
# /usr/include among them.
set(ENV{PKG_CONFIG_LIBDIR} "${SPINPIX_TARGET_TREE}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:${SPINPIX_TARGET_TREE}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${SPINPIX_TARGET_TREE}")
set(ENV{PKG_CONFIG_ALLOW_SYSTEM_CFLAGS} 1)
set(ENV{PKG_CONFIG_ALLOW_SYSTEM_LIBS} 1)

# The tree's headers where a multiarch system has them, the target's own
# (gmp.h, tiff's configuration) first.
foreach(_spinpix_lang C CXX)
  string(APPEND CMAKE_${_spinpix_lang}_FLAGS_INIT
         " -isystem ${SPINPIX_TARGET_TREE}/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}"
         " -isystem ${SPINPIX_TARGET_TREE}/usr/include")
endforeach()

# The tree's libraries find the libraries they need in the tree, when linking
# and when running.
set(_spinpix_tree_libs
    "${SPINPIX_TARGET_TREE}/lib/${CMAKE_LIBRARY_ARCHITECTURE}:${SPINPIX_TARGET_TREE}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_spinpix_tree_libs}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_spinpix_tree_libs}")
# qemu's -L makes the tree the root for every path the program opens, the
# loader's first; LD_LIBRARY_PATH, which is then inside the tree as well,
# puts the tree's libraries before those the host's ld.so.cache names.
set(CMAKE_CROSSCOMPILING_EMULATOR ${SPINPIX_QEMU} -L "${SPINPIX_TARGET_TREE}"
    -E "LD_LIBRARY_PATH=/lib/${CMAKE_LIBRARY_ARCHITECTURE}:/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
