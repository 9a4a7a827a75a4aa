# Writes <DIR>/<NAMESPACE>.hpp and .cpp holding the files of ENTRIES
# ("name=path|name=path..."); called by pellux_embed at build time.
string(REPLACE "|" ";" entries "${ENTRIES}")

function(content_type name out)
  get_filename_component(ext "${name}" LAST_EXT)
  set(type "application/octet-stream")
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".json")
    set(type "application/json")
  elseif(ext STREQUAL ".txt" OR ext STREQUAL "")
    set(type "text/plain; charset=utf-8")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

set(header "// Generated from the files it holds; edit those, not this.
#pragma once

#include <optional>
#include <string_view>

namespace pellux::${NAMESPACE} {

struct File {
    std::string_view name;
    std::string_view bytes;
    std::string_view contentType;
};

/// The file served under `name`, or nothing.
std::optional<File> find(std::string_view name);

} // namespace pellux::${NAMESPACE}
")

set(source "// Generated from the files it holds; edit those, not this.
#include \"${NAMESPACE}.hpp\"

#include <array>

namespace pellux::${NAMESPACE} {

namespace {

")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x..',){24})" "\\1\n" bytes "${bytes}")
  string(APPEND source "// ${name}\nconstexpr char file${index}[] = {\n${bytes}'\\0'};\n\n")
  content_type("${name}" type)
  string(APPEND table "    File{\"${name}\", std::string_view(file${index}, ${size}), \"${type}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND source "constexpr std::array<File, ${index}> files{
${table}};

} // namespace

std::optional<File> find(std::string_view name) {
    for (const auto& file : files)
        if (file.name == name) return file;
    return std::nullopt;
}

} // namespace pellux::${NAMESPACE}
")

file(MAKE_DIRECTORY "${DIR}")
# Only a changed text is written, so that nothing recompiles needlessly.
foreach(kind hpp cpp)
  if(kind STREQUAL "hpp")
    set(text "${header}")
  else()
    set(text "${source}")
  endif()
  set(target "${DIR}/${NAMESPACE}.${kind}")
  set(old "")
  if(EXISTS "${target}")
    file(READ "${target}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${target}" "${text}")
  endif()

endforeach()
