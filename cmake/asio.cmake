# Boost.Asio (and Boost.Beast on it), used header-only, with the one set of options every program on
# it is built with: none of the deprecated interface, no coroutines (the loops use none, and
# Boost 1.74's support for them does not build in C++20), and on Windows the select reactor, since the
# loops wait for readiness (async_wait), which Asio's completion ports cannot give for a listener.
# Asio calls the Windows socket interface and its extensions directly, and asks which Windows the
# program is for: Windows 10, mingw-w64's own default, which its headers give anyway once included.
# Asio reads the standard library's configuration macros to choose, among others, how it allocates:
# a file that reads boost/asio.hpp before any standard header would build another Asio than the rest
# of the program, so boost/asio.hpp never comes first.
find_package(Threads REQUIRED)
find_path(BOOST_INCLUDE_DIR boost/asio.hpp REQUIRED)
add_library(rtusim_asio INTERFACE)
target_include_directories(rtusim_asio SYSTEM INTERFACE ${BOOST_INCLUDE_DIR})
target_compile_definitions(rtusim_asio INTERFACE BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_CO_AWAIT)
target_link_libraries(rtusim_asio INTERFACE Threads::Threads)
if(WIN32)
  target_compile_definitions(rtusim_asio INTERFACE BOOST_ASIO_DISABLE_IOCP _WIN32_WINNT=0x0A00)
  target_link_libraries(rtusim_asio INTERFACE ws2_32 mswsock)
endif()
