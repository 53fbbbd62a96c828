# Cross build for Windows x64 with Debian's MinGW-w64 (posix threads). The dependencies that
# Debian does not ship for MinGW (libsodium, GoogleTest) are built into VOXTRELL_SYSROOT by
# scripts/build-windows.sh; tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VOXTRELL_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VOXTRELL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VOXTRELL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VOXTRELL_MINGW_TRIPLE}-windres)

# try_compile projects read this file again: pass the sysroot on to them.
if(NOT VOXTRELL_SYSROOT AND DEFINED ENV{VOXTRELL_SYSROOT})
  set(VOXTRELL_SYSROOT $ENV{VOXTRELL_SYSROOT})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VOXTRELL_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${VOXTRELL_MINGW_TRIPLE} ${VOXTRELL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(VOXTRELL_SYSROOT)
  set(ENV{PKG_CONFIG_LIBDIR} ${VOXTRELL_SYSROOT}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# Without -static the programs need libwinpthread-1.dll and the GCC runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(VOXTRELL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VOXTRELL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VOXTRELL_WINE64})
endif()
