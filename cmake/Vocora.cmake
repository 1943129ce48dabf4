# Helpers shared by the program's libraries, the tests and the benchmarks.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VOCORA_CHECK_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/check_includes.py)

# vocora_library(FOLDER [USES folder...] [LIBS target...])
# The static library vocora_FOLDER of every .cpp and .hpp in FOLDER (under
# the calling CMakeLists' folder), built where the files lie with that
# folder as the include path. USES names the folders of the libraries it
# stands on; an include of any other folder, which the include path alone
# cannot forbid, fails the library's build by the include check, with the
# file and line that made it. LIBS are the outside libraries it links.
function(vocora_library folder)
  cmake_parse_arguments(ARG "" "" "USES;LIBS" ${ARGN})
  set(name vocora_${folder})
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${root}/${folder}/*.cpp ${root}/${folder}/*.hpp)
  if(NOT files)
    message(FATAL_ERROR "${folder}/ holds no source for ${name}")
  endif()
  add_library(${name} STATIC ${files})
  target_include_directories(${name} PUBLIC ${root})
  set(allowed ${folder})
  foreach(used IN LISTS ARG_USES)
    if(NOT TARGET vocora_${used})
      message(FATAL_ERROR "${name} uses ${used}/, whose library is not defined before it")
    endif()
    get_target_property(below vocora_${used} VOCORA_FOLDERS)
    list(APPEND allowed ${below})
    target_link_libraries(${name} PUBLIC vocora_${used})
  endforeach()
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  list(REMOVE_DUPLICATES allowed)
  set_target_properties(${name} PROPERTIES VOCORA_FOLDERS "${allowed}")

  # Rewritten only when the file list or the floors change, so a check is
  # run again only for what it reads.
  set(rules ${CMAKE_CURRENT_BINARY_DIR}/${name}_includes.txt)
  string(REPLACE ";" "\n" allowed_lines "${allowed}")
  string(REPLACE ";" "\n" file_lines "${files}")
  file(CONFIGURE OUTPUT ${rules} CONTENT
       "library ${name}\nroot ${root}\n[allowed]\n${allowed_lines}\n[files]\n${file_lines}\n"
       @ONLY)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}_includes.ok)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${VOCORA_CHECK_INCLUDES} ${rules} ${stamp}
    DEPENDS ${files} ${rules} ${VOCORA_CHECK_INCLUDES}
    COMMENT "Checking the includes of ${folder}/" VERBATIM)
  add_custom_target(${name}_includes DEPENDS ${stamp})
  add_dependencies(${name} ${name}_includes)
endfunction()
