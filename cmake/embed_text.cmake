# Writes OUTPUT, a C++ header that holds each file of FILES (comma-separated) as the
# std::string_view of the same place in NAMES, so that a page's HTML, style and script are
# edited as files of their own and built into the executable.
# Usage: cmake -DOUTPUT=... -DNAMES=a,b -DFILES=x,y -P embed_text.cmake
string(REPLACE "," ";" names "${NAMES}")
string(REPLACE "," ";" files "${FILES}")
set(text "// Made at build time by cmake/embed_text.cmake; edit the files it names.\n")
string(APPEND text "#pragma once\n#include <string_view>\n\nnamespace bridge::embedded {\n")
foreach(name file IN ZIP_LISTS names files)
  file(READ "${file}" content)
  string(FIND "${content}" ")embedded\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the text that ends an embedded file")
  endif()
  string(APPEND text "\n// ${file}\ninline constexpr std::string_view ${name} = R\"embedded(${content})embedded\";\n")
endforeach()
string(APPEND text "\n}  // namespace bridge::embedded\n")
# Rewritten only when it changes, so that what includes it is not rebuilt for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
