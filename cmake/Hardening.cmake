# SPDX-License-Identifier: MIT
# Hardening for every target: stack protector, _FORTIFY_SOURCE=2 (optimised
# builds), stack clash protection, control-flow protection (x86-64), PIE (PIC
# for shared modules) and full RELRO with immediate binding. Each is added
# only when the caller's own flags (CMAKE_CXX_FLAGS, CMAKE_CXX_FLAGS_<CONFIG>,
# CMAKE_EXE_LINKER_FLAGS and its <CONFIG> form, as dpkg-buildflags or a
# command line give them) do not already set it or turn it off, and only
# when the compiler takes it.
include(CheckCXXCompilerFlag)

string(TOUPPER "${CMAKE_BUILD_TYPE}" _spinpix_config)
set(_spinpix_caller_flags
    " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_spinpix_config}} ")
set(_spinpix_caller_link_flags
    " ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${_spinpix_config}} ")

# Adds FLAG to every compile unless the caller's flags match PATTERN.
function(spinpix_harden_compile flag pattern)
  if(_spinpix_caller_flags MATCHES "${pattern}")
    return()
  endif()
  string(MAKE_C_IDENTIFIER "SPINPIX_HAS${flag}" var)
  check_cxx_compiler_flag("${flag}" ${var})
  if(${var})
    add_compile_options("${flag}")
  endif()
endfunction()

spinpix_harden_compile(-fstack-protector-strong "[ ]-f(no-)?stack-protector")
spinpix_harden_compile(-fstack-clash-protection
                       "[ ]-f(no-)?stack-clash-protection")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$"
   AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  spinpix_harden_compile(-fcf-protection "[ ]-f(no-)?cf-protection")
endif()

# glibc's checked functions need optimisation (and warn without it); the
# sanitizers, given in the caller's flags or by the fuzz targets, do their
# own checking and want the plain functions.
if(NOT _spinpix_caller_flags MATCHES "_FORTIFY_SOURCE|[ ]-fsanitize="
   AND NOT SPINPIX_BUILD_FUZZERS
   AND _spinpix_caller_flags MATCHES "[ ]-O([1-3gsz]|fast)?[ ]")
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()

# Position-independent code: -fPIE and -pie for executables, and for every
# static library here, which is only ever linked into an executable (-fPIE
# rather than the -fPIC that CMake's own POSITION_INDEPENDENT_CODE would give
# it); -fPIC and no -pie for shared libraries and modules (the test suite's
# preloaded reader), which a compiler given -pie would otherwise link as an
# executable or warn about.
if(NOT "${_spinpix_caller_flags} ${_spinpix_caller_link_flags}"
       MATCHES "[ ]-(no-pie|fno-pie|fno-PIE|static|static-pie)[ ]")
  set(CMAKE_REQUIRED_LINK_OPTIONS -pie)
  check_cxx_compiler_flag(-fPIE SPINPIX_HAS_PIE)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(SPINPIX_HAS_PIE)
    set(_spinpix_shared
        "$<OR:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,MODULE_LIBRARY>>")
    add_compile_options("$<IF:${_spinpix_shared},-fPIC,-fPIE>")
    add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>")
  endif()
endif()

if(NOT _spinpix_caller_link_flags MATCHES "(-z,|-z )norelro")
  add_link_options(LINKER:-z,relro)
endif()
if(NOT _spinpix_caller_link_flags MATCHES "(-z,|-z )lazy")
  add_link_options(LINKER:-z,now)
endif()
