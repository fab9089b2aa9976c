# The Windows build takes CLI11, Boost (Asio), nlohmann_json and toml++, all used header-only, from the
# host's Debian packages. The cross compiler must not search the host's /usr/include, which holds
# glibc's headers, so the folders of these alone are linked into one folder of the build, searched
# as a system folder (their own warnings are not the project's), and small package files let
# find_package take them from there.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers}/include)
foreach(name CLI boost nlohmann toml++)
  if(NOT EXISTS /usr/include/${name})
    message(FATAL_ERROR "/usr/include/${name} is missing: scripts/install-deps installs it")
  endif()
  file(CREATE_LINK /usr/include/${name} ${host_headers}/include/${name} SYMBOLIC)
endforeach()
add_compile_options(-isystem ${host_headers}/include)
set(BOOST_INCLUDE_DIR ${host_headers}/include CACHE PATH "Boost's headers" FORCE)
set(TOMLPLUSPLUS_INCLUDE_DIR ${host_headers}/include CACHE PATH "toml++'s headers" FORCE)
foreach(package CLI11 nlohmann_json)
  file(WRITE ${host_headers}/${package}/${package}Config.cmake
    "if(NOT TARGET ${package}::${package})\n"
    "  add_library(${package}::${package} INTERFACE IMPORTED)\n"
    "endif()\n")
  set(${package}_DIR ${host_headers}/${package} CACHE PATH "${package}'s package file" FORCE)
endforeach()
