# Cross-compiles for 64-bit Windows with Debian's mingw-w64 compilers (POSIX threads variant), against the
# libraries scripts/windows-sdk builds. Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
# The library folder is TARNWICK_MINGW_SDK (a CMake or environment variable); a copy of this file inside the
# folder uses its own folder; otherwise the folder scripts/windows-sdk last finished
# (~/.cache/tarnwick/mingw-sdk-current).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_tarnwick_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tarnwick_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tarnwick_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_tarnwick_triple}-windres)

if(NOT TARNWICK_MINGW_SDK)
  if(DEFINED ENV{TARNWICK_MINGW_SDK} AND NOT "$ENV{TARNWICK_MINGW_SDK}" STREQUAL "")
    set(TARNWICK_MINGW_SDK "$ENV{TARNWICK_MINGW_SDK}")
  elseif(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../../.tarnwick-mingw-sdk")
    get_filename_component(TARNWICK_MINGW_SDK "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
  elseif(EXISTS "$ENV{HOME}/.cache/tarnwick/mingw-sdk-current")
    file(REAL_PATH "$ENV{HOME}/.cache/tarnwick/mingw-sdk-current" TARNWICK_MINGW_SDK)
  else()
    message(FATAL_ERROR "No Windows library folder: run scripts/windows-sdk first, or set TARNWICK_MINGW_SDK")
  endif()
endif()
# try_compile projects read this file again in the same process: the environment carries the choice there.
set(ENV{TARNWICK_MINGW_SDK} "${TARNWICK_MINGW_SDK}")

set(CMAKE_FIND_ROOT_PATH /usr/${_tarnwick_triple} "${TARNWICK_MINGW_SDK}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the Windows libraries only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR}
    "${TARNWICK_MINGW_SDK}/lib/pkgconfig:${TARNWICK_MINGW_SDK}/share/pkgconfig:/usr/${_tarnwick_triple}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Qt's code generators (moc, rcc, uic) are Debian's host Qt of the same version.
set(QT_HOST_PATH /usr CACHE PATH "Host Qt with the code generators")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "CMake packages of the host Qt")
