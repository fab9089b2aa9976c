# rtusim_unit_tests(<name> SOURCES <file>... [POSIX_SOURCES <file>...] [WINDOWS_SOURCES <file>...]
#                   LIBRARIES <library>... [POSIX_LIBRARIES <library>...])
# One test program, of one folder's tests, linking that folder's library and what the folder may
# use, so that a test sees no header beyond them either. The POSIX_ and WINDOWS_ lists are built
# on that platform only. GoogleTest's main and the way ctest lists the cases are the build's
# (rtusim_gtest_main, rtusim_test_discovery), as the Windows build lists them otherwise.
function(rtusim_unit_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" ""
    "SOURCES;POSIX_SOURCES;WINDOWS_SOURCES;LIBRARIES;POSIX_LIBRARIES")
  if(WIN32)
    list(APPEND arg_SOURCES ${arg_WINDOWS_SOURCES})
  else()
    list(APPEND arg_SOURCES ${arg_POSIX_SOURCES})
    list(APPEND arg_LIBRARIES ${arg_POSIX_LIBRARIES})
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} ${rtusim_gtest_main} rtusim_warnings)
  gtest_discover_tests(${name} ${rtusim_test_discovery})
endfunction()
