# Fails when a C or C++ source under src/, tests/, tools/, bench/ or fuzz/ is named by no
# CMakeLists.txt, so that a file added (or brought in by a merge) without a line in a source
# list cannot drop out of the build, or take its tests with it, unnoticed.
#   cmake -DROOT=<source dir> -P check_sources_listed.cmake
# A file counts as named when the nearest CMakeLists.txt at or above its folder mentions its
# file name, or its stem as a whole word (test lists name stems: `foreach(stem frame_test ...)`).
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P check_sources_listed.cmake")
endif()

set(sources)
foreach(top src tests tools bench fuzz)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${ROOT}
       ${ROOT}/${top}/*.cpp ${ROOT}/${top}/*.c)
  list(APPEND sources ${found})
endforeach()
list(FILTER sources EXCLUDE REGEX "(^|/)node_modules/")
list(SORT sources)

set(unlisted)
foreach(source ${sources})
  get_filename_component(dir ${ROOT}/${source} DIRECTORY)
  while(NOT EXISTS ${dir}/CMakeLists.txt AND NOT dir STREQUAL ROOT)
    get_filename_component(dir ${dir} DIRECTORY)
  endwhile()
  file(READ ${dir}/CMakeLists.txt text)
  string(REGEX REPLACE "#[^\n]*" "" text "${text}")
  get_filename_component(name ${source} NAME)
  get_filename_component(stem ${source} NAME_WLE)
  string(REPLACE "." "\\." name_pattern ${name})
  set(edge "(^|[^A-Za-z0-9_.-])")
  set(tail "($|[^A-Za-z0-9_-])")
  if(NOT text MATCHES "${edge}(${name_pattern}|${stem})${tail}")
    file(RELATIVE_PATH where ${ROOT} ${dir}/CMakeLists.txt)
    list(APPEND unlisted "  ${source} (add it to ${where})")
  endif()
endforeach()

list(LENGTH sources checked)
if(unlisted)
  list(JOIN unlisted "\n" report)
  message(FATAL_ERROR "sources named by no CMakeLists.txt:\n${report}")
endif()
message(STATUS "every one of ${checked} sources is named by a CMakeLists.txt")
