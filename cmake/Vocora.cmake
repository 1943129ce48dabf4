# Helpers shared by the subsystem libraries, the tests and the benchmarks.

set(VOCORA_LINK_SOURCE ${CMAKE_CURRENT_LIST_DIR}/link_source.cmake)

# vocora_library(NAME FILES path... [DEPS target...])
# One static library from the listed files (relative to src/). Its headers
# are linked into an include tree of its own in the build folder, the only
# one its users and the library itself are given besides those of its
# DEPS, so an include of a floor above fails to build. Its sources are
# compiled from a tree of their own as well: a quoted include is looked up
# beside the including file first, and beside a file in src/ lie the
# headers of other libraries (src/platform holds two). They are hard links,
# not symbolic ones, since ccache hands the compiler the shortest path to a
# source, which through a symbolic link is the one in src/.
function(vocora_library name)
  cmake_parse_arguments(ARG "" "" "FILES;DEPS" ${ARGN})
  set(tree ${CMAKE_BINARY_DIR}/include/${name})
  set(source_tree ${CMAKE_BINARY_DIR}/sources/${name})
  # Laid anew each time, so a header taken off the list is gone from it.
  file(REMOVE_RECURSE ${tree})
  set(sources)
  foreach(file IN LISTS ARG_FILES)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${name} lists ${file}, which does not exist")
    endif()
    if(file MATCHES "\\.hpp$")
      get_filename_component(dir ${tree}/${file} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${path} ${tree}/${file} SYMBOLIC)
      list(APPEND sources ${path})
    else()
      # Linked again whenever an editor replaces the file in src/.
      set(link ${source_tree}/${file})
      add_custom_command(OUTPUT ${link}
        COMMAND ${CMAKE_COMMAND} -DFROM=${path} -DTO=${link} -P ${VOCORA_LINK_SOURCE}
        DEPENDS ${path} VERBATIM)
      list(APPEND sources ${link})
    endif()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${tree})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()
