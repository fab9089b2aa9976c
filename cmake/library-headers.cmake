# A library's headers are seen only by what links it. No folder of the source tree is an include
# folder: each library gets one of its own in the build tree, holding a link to each of its own
# headers under the path the code spells (include/rtusim_modbus/modbus/frames.h links to
# modbus/frames.h). A file that includes a header of a library its target does not link, directly
# or through a PUBLIC dependency, fails to build. Links to single files rather than to the folder
# keep a nested folder (driver/getopt/, tools/rtufleet/profile/) out of its parent's library, and
# let two libraries share a folder (tools/rtufleet/).
#
#   rtusim_library_headers(<target>)               every header of the current source folder
#   rtusim_library_headers(<target> <header>...)   those headers of it only
#   ... FROM <folder>                              spelt from <folder>, not from the project's root
function(rtusim_library_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FROM" "")
  if(NOT arg_FROM)
    set(arg_FROM ${PROJECT_SOURCE_DIR})
  endif()
  file(RELATIVE_PATH folder ${arg_FROM} ${CMAKE_CURRENT_SOURCE_DIR})
  set(headers ${arg_UNPARSED_ARGUMENTS})
  if(NOT headers)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
      ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  # Made again at every configure, so that a header removed or moved leaves no link behind.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header ${headers})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${folder}/${header} is not there")
    endif()
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${folder}/${header} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
