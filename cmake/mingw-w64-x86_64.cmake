# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the -posix compilers: the -win32 ones
# have no std::thread) and runs the results under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRACKWEN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRACKWEN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRACKWEN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BRACKWEN_MINGW_TRIPLET}-windres)

# Test compilations of the toolchain check read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRACKWEN_WINDOWS_DEPS)

# The prefix built by scripts/build-windows-deps, then the MinGW sysroot (zlib comes from there).
set(CMAKE_FIND_ROOT_PATH ${BRACKWEN_WINDOWS_DEPS} /usr/${BRACKWEN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Header-only libraries come from the build machine; they hold nothing platform-specific.
list(APPEND CMAKE_PREFIX_PATH /usr/share/cmake /usr/lib/cmake)
set(ENV{PKG_CONFIG_LIBDIR} "${BRACKWEN_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe: no libstdc++, libgcc or winpthread DLL has to travel with it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
