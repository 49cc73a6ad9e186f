# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers.
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-posix.cmake
# scripts/setup-windows.sh installs the compilers and Wine and cross-builds
# the libraries the converter links into KSF_WINDOWS_DEPS.
#
# The -posix compilers, not the default -win32 ones: only the posix thread
# model gives GCC 12's libstdc++ std::thread, std::mutex and
# std::condition_variable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KSF_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KSF_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KSF_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KSF_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${KSF_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KSF_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Where the cross-built libraries were installed. The toolchain file is read
# again for every try_compile, where only the environment and the variables
# listed below survive, so the value is passed on both ways.
if(NOT KSF_WINDOWS_DEPS)
  if(DEFINED ENV{KSF_WINDOWS_DEPS} AND NOT "$ENV{KSF_WINDOWS_DEPS}" STREQUAL "")
    set(KSF_WINDOWS_DEPS "$ENV{KSF_WINDOWS_DEPS}")
  else()
    get_filename_component(KSF_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows-deps/prefix" ABSOLUTE)
  endif()
endif()
set(KSF_WINDOWS_DEPS "${KSF_WINDOWS_DEPS}" CACHE PATH "Prefix of the libraries cross-built for Windows")
set(ENV{KSF_WINDOWS_DEPS} "${KSF_WINDOWS_DEPS}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KSF_WINDOWS_DEPS)

# Headers and libraries come from the MinGW sysroot and our prefix only,
# never from the build machine's /usr; programs still run from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KSF_MINGW_TRIPLET} "${KSF_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the cross-built libraries' .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${KSF_WINDOWS_DEPS}/lib/pkgconfig:${KSF_WINDOWS_DEPS}/share/pkgconfig:/usr/${KSF_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The .exe and the DLLs carry the GCC, C++ and winpthread runtimes inside,
# so they run on a Windows (or a Wine prefix) with nothing installed.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# ctest and try_run start the Windows programs through Wine. Debian's wine64
# package puts its loader in /usr/lib/wine; the wine package adds the
# /usr/bin/wine front end.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KSF_WINE NAMES wine64 wine
               PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine NO_CMAKE_FIND_ROOT_PATH)
  if(KSF_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${KSF_WINE}")
  endif()
endif()
