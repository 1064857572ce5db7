# Cross-compiling for 64-bit Windows with MinGW-w64 (POSIX thread model, for
# std::thread). The third-party libraries come from the prefixes that
# scripts/build-windows.sh builds; it writes their list to
# ${RAZIVIZ_MINGW_CACHE}/prefixes.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(RAZIVIZ_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RAZIVIZ_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RAZIVIZ_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${RAZIVIZ_MINGW_HOST}-windres)

if(NOT DEFINED RAZIVIZ_MINGW_CACHE)
  if(DEFINED ENV{RAZIVIZ_MINGW_CACHE})
    set(RAZIVIZ_MINGW_CACHE $ENV{RAZIVIZ_MINGW_CACHE})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(RAZIVIZ_MINGW_CACHE $ENV{XDG_CACHE_HOME}/raziviz/mingw)
  else()
    set(RAZIVIZ_MINGW_CACHE $ENV{HOME}/.cache/raziviz/mingw)
  endif()
endif()
# The dependency builds themselves (RAZIVIZ_MINGW_DEPS_BUILD set) name
# their own prefixes and pkg-config path.
set(RAZIVIZ_MINGW_PREFIXES "")
if(NOT DEFINED ENV{RAZIVIZ_MINGW_DEPS_BUILD} AND EXISTS ${RAZIVIZ_MINGW_CACHE}/prefixes.cmake)
  include(${RAZIVIZ_MINGW_CACHE}/prefixes.cmake)
endif()

# Headers and libraries only from the MinGW sysroot and the prefixes; the
# build's own tools (protoc, Wine) from the build machine.
list(PREPEND CMAKE_FIND_ROOT_PATH /usr/${RAZIVIZ_MINGW_HOST} ${RAZIVIZ_MINGW_PREFIXES})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the prefixes' .pc files.
if(RAZIVIZ_MINGW_PREFIXES)
  set(pc_dirs "")
  foreach(p IN LISTS RAZIVIZ_MINGW_PREFIXES)
    list(APPEND pc_dirs ${p}/lib/pkgconfig ${p}/share/pkgconfig)
  endforeach()
  string(REPLACE ";" ":" pc_dirs "${pc_dirs}")
  set(ENV{PKG_CONFIG_LIBDIR} "${pc_dirs}")
  set(ENV{PKG_CONFIG_PATH} "")
  unset(pc_dirs)
endif()

# libstdc++ 12 has no futex on Windows; its std::atomic wait then checks the
# value before taking the lock its notifier does not take, so a wake-up can
# be lost, and its semaphores are built on that wait. std::stop_callback
# waits on such a semaphore when a stop runs the callback on another thread:
# a stopped condition-variable wait (a rate limit's sleep, the window's
# frame lock) could then block for ever. Its POSIX semaphores (winpthreads)
# are sound. The libraries' own builds use none of these.
if(NOT DEFINED ENV{RAZIVIZ_MINGW_DEPS_BUILD})
  # set, not append: CMake reads this file more than once.
  set(CMAKE_CXX_FLAGS_INIT "-D_GLIBCXX_USE_POSIX_SEMAPHORE=1")
endif()

# Each program is one self-contained .exe: the C++ runtime, libgcc and
# winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Release programs without the symbol table (nothing to debug with there).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
# -O2 as the Linux build: GCC 12 at -O3 warns falsely (-Wrestrict) where a
# string literal is added to a std::string (GCC bug 105329).
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Release C flags")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Release C++ flags")

# Test programs run under Wine (64-bit loader, throwaway prefix; see the wrapper).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
