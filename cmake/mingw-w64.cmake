# Cross build of kest.exe for 64-bit Windows 10 and later with Debian's mingw-w64 (the posix
# thread model, which std::thread needs):
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KEST_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KEST_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEST_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KEST_MINGW_TRIPLET}-windres)

# Libraries and headers come from the mingw sysroot only; programs run here come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KEST_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib's static archive rather than its import library, so no DLL has to travel with the exe.
set(ZLIB_USE_STATIC_LIBS ON)

# The C++ runtime, winpthreads and zlib linked in: the one file runs on a bare Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT -s)  # the symbols stay in the build folder, not in the shipped file
