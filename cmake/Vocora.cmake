# Helpers shared by the subsystem libraries, the tests and the benchmarks.

# vocora_library(NAME FILES path... [DEPS target...])
# One static library from the listed files (relative to src/). Its headers
# are linked into an include tree of its own in the build folder, the only
# one its users and the library itself are given besides those of its
# DEPS, so an include of a floor above fails to build.
function(vocora_library name)
  cmake_parse_arguments(ARG "" "" "FILES;DEPS" ${ARGN})
  set(tree ${CMAKE_BINARY_DIR}/include/${name})
  # Laid anew each time, so a header taken off the list is gone from it.
  file(REMOVE_RECURSE ${tree})
  set(sources)
  foreach(file IN LISTS ARG_FILES)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${name} lists ${file}, which does not exist")
    endif()
    list(APPEND sources ${path})
    if(file MATCHES "\\.hpp$")
      get_filename_component(dir ${tree}/${file} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${path} ${tree}/${file} SYMBOLIC)
    endif()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${tree})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()
