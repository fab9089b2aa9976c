# The Windows build's tests: those of modbus/, link/, platform/, net/, driver/ and the companions'
# pure parts that need no POSIX process helpers (the programs themselves are tested end to end
# from Linux by tests/windows/). ctest runs them under Wine, the toolchain file's emulator.
# GoogleTest is built from Debian's source package with the same cross compiler, as no Windows
# build of it is packaged.
set(RTUSIM_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${RTUSIM_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

add_library(rtusim_test_support support/argv.cpp support/frames.cpp support/loopback.cpp)
target_include_directories(rtusim_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(rtusim_test_support PUBLIC gtest rtusim_session rtusim_modbus ws2_32 PRIVATE rtusim_warnings)

add_executable(rtusim_tests
  driver/service_loop_test.cpp
  link/login_test.cpp
  link/reply_test.cpp
  link/request_gathering_test.cpp
  modbus/crc16_test.cpp
  modbus/responder_test.cpp
  modbus/hex_test.cpp
  modbus/master_test.cpp
  net/tcp_client_test.cpp
  platform/windows_test.cpp
  shaping/faults_test.cpp
  shaping/serial_line_test.cpp
  shaping/shape_test.cpp
  session/answer_source_test.cpp
  session/device_session_test.cpp
  session/trace_test.cpp
  tools/common/histogram_test.cpp
  tools/common/log_output_test.cpp
  tools/rtupoll/poll_session_test.cpp
  tools/rtupoll/poll_stats_test.cpp
  tools/rtupoll/printable_test.cpp
  windows/started_mark.cpp)
target_link_libraries(rtusim_tests PRIVATE
  rtusim_driver rtupoll_lib rtusim_shaping rtusim_test_support gtest_main rtusim_warnings)
# Under Wine through start_under_wine.sh, which starts a program again only when Wine failed to
# start it: a case that ran is never run again.
set_target_properties(rtusim_tests PROPERTIES CROSSCOMPILING_EMULATOR
  "${CMAKE_CURRENT_SOURCE_DIR}/windows/start_under_wine.sh;${RTUSIM_WINE}")
# Listing the cases at test time keeps Wine out of the build. Each case is bounded: under Wine a
# blocking send to a peer that reset the link can wait for good.
gtest_discover_tests(rtusim_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 60)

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
