# cmake -DFROM=file -DTO=link -P link_source.cmake: TO becomes a hard link
# to FROM (vocora_library compiles its sources through them), or a copy
# where the build folder lies on another file system.
get_filename_component(dir ${TO} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(REMOVE ${TO})
file(CREATE_LINK ${FROM} ${TO} COPY_ON_ERROR)
