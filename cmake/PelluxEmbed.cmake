# Files served by the programs' web pages, compiled into them so that an
# installed program needs nothing beside it.
#
#   pellux_embed(<library> NAMESPACE <name> FILES <served name>=<path> ...)
#
# makes a static library whose header <name>.hpp declares, in
# namespace pellux::<name>, `std::optional<File> find(std::string_view)`
# over the served names. Paths are relative to the calling folder. The
# sources are regenerated whenever one of the files changes.
set(PELLUX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/PelluxEmbedGenerate.cmake)

function(pellux_embed library)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${library}-embed)
  set(paths)
  set(entries)
  foreach(entry IN LISTS ARG_FILES)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${entry}" ${start} -1 path)
    get_filename_component(path "${path}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND paths ${path})
    list(APPEND entries "${name}=${path}")
  endforeach()
  string(REPLACE ";" "|" joined "${entries}")
  add_custom_command(
    OUTPUT ${dir}/${ARG_NAMESPACE}.hpp ${dir}/${ARG_NAMESPACE}.cpp
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DNAMESPACE=${ARG_NAMESPACE} "-DENTRIES=${joined}"
            -P ${PELLUX_EMBED_SCRIPT}
    DEPENDS ${paths} ${PELLUX_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_NAMESPACE}"
    VERBATIM)
  add_library(${library} STATIC ${dir}/${ARG_NAMESPACE}.cpp)
  target_include_directories(${library} PUBLIC ${dir})
endfunction()
