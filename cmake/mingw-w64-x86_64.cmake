# Cross-builds for 64-bit Windows with Debian's mingw-w64 compilers, the posix thread model
# (g++-mingw-w64-x86-64-posix), which std::thread and std::mutex need.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program links the C++ runtime and winpthread in: with -static-libstdc++ -static-libgcc
# alone, libwinpthread-1.dll stays imported, so a program would not start without it beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# ctest (and the discovery of the GoogleTest cases) runs the test programs under Wine.
find_program(RTUSIM_WINE wine)
if(RTUSIM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RTUSIM_WINE})
endif()
