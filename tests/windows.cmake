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
include(unit-tests.cmake)
set(rtusim_gtest_main gtest_main)
# Listing the cases at test time keeps Wine out of the build. Each case is bounded: under Wine a
# blocking send to a peer that reset the link can wait for good.
set(rtusim_test_discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 60)
add_subdirectory(support)

rtusim_unit_tests(rtusim_modbus_tests
  SOURCES modbus/crc16_test.cpp modbus/hex_test.cpp modbus/master_test.cpp
    modbus/responder_test.cpp
  LIBRARIES rtusim_modbus rtusim_test_support)
rtusim_unit_tests(rtusim_link_tests
  SOURCES link/login_test.cpp link/reply_test.cpp link/request_gathering_test.cpp
  LIBRARIES rtusim_link rtusim_test_support)
rtusim_unit_tests(rtusim_session_tests
  SOURCES session/answer_source_test.cpp session/device_session_test.cpp session/trace_test.cpp
  LIBRARIES rtusim_session rtusim_test_session_support)
rtusim_unit_tests(rtusim_shaping_tests
  SOURCES shaping/faults_test.cpp shaping/serial_line_test.cpp shaping/shape_test.cpp
  LIBRARIES rtusim_shaping rtusim_modbus)
rtusim_unit_tests(rtusim_platform_tests
  SOURCES platform/windows_test.cpp
  LIBRARIES rtusim_platform)
rtusim_unit_tests(rtusim_net_tests
  SOURCES net/tcp_client_test.cpp
  LIBRARIES rtusim_net rtusim_test_support)
rtusim_unit_tests(rtusim_driver_tests
  SOURCES driver/service_loop_test.cpp
  LIBRARIES rtusim_driver rtusim_test_session_support)
rtusim_unit_tests(tools_common_tests
  SOURCES tools/common/histogram_test.cpp tools/common/log_output_test.cpp
  LIBRARIES rtusim_tools_common)
rtusim_unit_tests(rtupoll_tests
  SOURCES tools/rtupoll/poll_session_test.cpp tools/rtupoll/poll_stats_test.cpp
    tools/rtupoll/printable_test.cpp
  LIBRARIES rtupoll_lib rtusim_test_support)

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
