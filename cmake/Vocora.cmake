# Helpers shared by the program's libraries, the tests and the benchmarks.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VOCORA_CHECK_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/check_includes.py)

# vocora_check_includes(TARGET FOLDER FILES... ALLOWED folder...)
# Before TARGET builds, its files' includes are checked against the folders
# it may include (its own among them); any other folder under the calling
# CMakeLists' folder fails the build, with the file and line that made it.
function(vocora_check_includes target)
  cmake_parse_arguments(ARG "" "FOLDER" "FILES;ALLOWED" ${ARGN})
  # Rewritten only when the file list or the floors change, so a check is
  # run again only for what it reads.
  set(rules ${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.txt)
  string(REPLACE ";" "\n" allowed_lines "${ARG_ALLOWED}")
  string(REPLACE ";" "\n" file_lines "${ARG_FILES}")
  file(CONFIGURE OUTPUT ${rules} CONTENT
       "library ${target}\nroot ${CMAKE_CURRENT_SOURCE_DIR}\n[allowed]\n${allowed_lines}\n[files]\n${file_lines}\n"
       @ONLY)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.ok)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${VOCORA_CHECK_INCLUDES} ${rules} ${stamp}
    DEPENDS ${ARG_FILES} ${rules} ${VOCORA_CHECK_INCLUDES}
    COMMENT "Checking the includes of ${ARG_FOLDER}/" VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# The folders a target that stands on the libraries of USES may include:
# FOLDER, theirs and all below them, into OUT.
function(vocora_folders_below out folder)
  set(allowed ${folder})
  foreach(used IN LISTS ARGN)
    if(NOT TARGET vocora_${used})
      message(FATAL_ERROR "${folder}/ uses ${used}/, whose library is not defined before it")
    endif()
    get_target_property(below vocora_${used} VOCORA_FOLDERS)
    list(APPEND allowed ${below})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

# vocora_library(FOLDER [USES folder...] [LIBS target...])
# The static library vocora_FOLDER of every .cpp and .hpp in FOLDER (under
# the calling CMakeLists' folder), built where the files lie with that
# folder as the include path. USES names the folders of the libraries it
# stands on; an include of any other folder, which the include path alone
# cannot forbid, fails the library's build by the include check. LIBS are
# the outside libraries it links.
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
  vocora_folders_below(allowed ${folder} ${ARG_USES})
  foreach(used IN LISTS ARG_USES)
    target_link_libraries(${name} PUBLIC vocora_${used})
  endforeach()
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES VOCORA_FOLDERS "${allowed}")
  vocora_check_includes(${name} FOLDER ${folder} FILES ${files} ALLOWED ${allowed})
endfunction()
