# How the Windows build runs its tests, whose list is in CMakeLists.txt: those of modbus/, link/,
# platform/, net/, driver/ and the companions' pure parts that need no POSIX process helpers (the
# programs themselves are tested end to end from Linux by tests/windows/). ctest runs them under
# Wine, the toolchain file's emulator.
# GoogleTest is built from Debian's source package with the same cross compiler, as no Windows
# build of it is packaged.
set(RTUSIM_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${RTUSIM_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)
# Every test program starts under Wine through start_under_wine.sh, which starts it again only
# when Wine failed to start it: a case that ran is never run again. The program's mark that it
# started (started_mark.cpp) comes with GoogleTest's main.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/windows/start_under_wine.sh;${RTUSIM_WINE}")
add_library(rtusim_started_mark OBJECT windows/started_mark.cpp)
target_link_libraries(rtusim_started_mark PRIVATE rtusim_warnings)
set(rtusim_gtest_main gtest_main rtusim_started_mark)
# Listing the cases at test time keeps Wine out of the build. Each case is bounded: under Wine a
# blocking send to a peer that reset the link can wait for good.
set(rtusim_test_discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 60)

# Reads other processes' command lines as the process list does; the end-to-end test runs it.
add_executable(command_lines_of windows/command_lines_of.cpp)
target_link_libraries(command_lines_of PRIVATE ntdll rtusim_warnings)

# The programs run as one file each: the toolchain file links the compiler's runtimes in.
find_program(RTUSIM_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
foreach(program rtusim rtupoll rtufleet)
  add_test(NAME ${program}_exe_imports_system_dlls_only
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/system_dlls_only.sh ${RTUSIM_OBJDUMP}
            $<TARGET_FILE:${program}>)
endforeach()

# The emulator above starts a program again only when its code never ran.
add_test(NAME start_under_wine_starts_again_only_what_never_ran
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/start_under_wine_test.sh)
