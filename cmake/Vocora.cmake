# Helpers shared by the subsystem libraries, the tests and the benchmarks.

# vocora_library(NAME DIRS dir... [EXCLUDE regex] [INCLUDE regex] [DEPS target...])
# One static library from every .cpp below the given folders (relative to
# src/), so a new module needs no edit here.
function(vocora_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE;INCLUDE" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    foreach(f IN LISTS found)
      # The filters see the path below src/ ("platform/mic.cpp").
      file(RELATIVE_PATH base ${CMAKE_CURRENT_SOURCE_DIR} ${f})
      if(ARG_EXCLUDE AND base MATCHES "${ARG_EXCLUDE}")
        continue()
      endif()
      if(ARG_INCLUDE AND NOT base MATCHES "${ARG_INCLUDE}")
        continue()
      endif()
      list(APPEND sources ${f})
    endforeach()
  endforeach()
  if(NOT sources)
    # An empty library still gives its dependants a target to link.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "")
    list(APPEND sources ${stub})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()
