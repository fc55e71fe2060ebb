# Writes OUTPUT: a C++ source holding every file under WEB_DIR as bytes, served by the UI, each
# also gzip-compressed (sent to browsers that accept it) and with an ETag from its content.
# Run as: cmake -DWEB_DIR=... -DOUTPUT=... -P embed_web.cmake

# The comments of the page's scripts and style sheet are for who reads the source: the browser is
# sent each comment line as an empty one, so a line number in its console is still the source's.
# Only whole lines go ("// ...", "/* ... */", a doc comment's "/** ..." and " * ..." lines), never
# part of a line of code; a style sheet's lines that start with "*" are rules and stay. A script's
# line is taken by how it starts: the page has no string over several lines, and no code after a
# comment on its line (a test holds the served files to that).
function(strip_comments ext content_var)
  set(text "\n${${content_var}}")
  if(ext STREQUAL ".js")
    string(REGEX REPLACE "\n[ \t]*(//|/\\*|\\*)[^\n]*" "\n" text "${text}")
  else()
    string(REGEX REPLACE "\n[ \t]*/\\*[^\n]*\\*/[ \t]*" "\n" text "${text}")
  endif()
  string(SUBSTRING "${text}" 1 -1 text)
  set(${content_var} "${text}" PARENT_SCOPE)
endfunction()

# Appends `const unsigned char NAME[]` holding the bytes of HEX to `out`; SIZE_VAR gets their count.
macro(to_array name hex size_var)
  string(LENGTH "${hex}" hex_len)
  math(EXPR ${size_var} "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND out "const unsigned char ${name}[] = {\n${bytes}0};\n")
endmacro()

file(GLOB_RECURSE files RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT files)
set(out "// Generated from apps/quon_indexer_ui/web at build time; do not edit.\n#include \"assets.hpp\"\n\nnamespace quon::ui {\nnamespace {\n")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  get_filename_component(ext ${f} EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  else()
    message(FATAL_ERROR "web/${f}: no content type for ${ext}")
  endif()
  set(src ${WEB_DIR}/${f})
  if(ext STREQUAL ".js" OR ext STREQUAL ".css")
    file(READ ${src} content)
    strip_comments(${ext} content)
    set(src ${OUTPUT}.file)
    file(WRITE ${src} "${content}")
  endif()
  file(READ ${src} hex HEX)
  to_array(file${i} "${hex}" size)
  set(gz ${OUTPUT}.gz)
  file(ARCHIVE_CREATE OUTPUT ${gz} PATHS ${src} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  file(READ ${gz} gz_hex HEX)
  file(REMOVE ${gz})
  # Bytes 4-7 of the gzip header are the time it was written: zero, so a build is reproducible.
  string(SUBSTRING "${gz_hex}" 0 8 gz_head)
  string(SUBSTRING "${gz_hex}" 16 -1 gz_tail)
  to_array(gzip${i} "${gz_head}00000000${gz_tail}" gz_size)
  # Strong validators must differ per encoding, or a cache could pair one form's ETag with the other.
  file(SHA256 ${src} sum)
  string(SUBSTRING "${sum}" 0 20 sum)
  string(APPEND table "    {\"/${f}\", \"${type}\", {reinterpret_cast<const char*>(file${i}), ${size}},\n"
                      "     {reinterpret_cast<const char*>(gzip${i}), ${gz_size}}, R\"(\"${sum}\")\", R\"(\"${sum}-gz\")\"},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND out "}  // namespace\n\nstd::span<const Asset> assets() {\n  static const Asset table[] = {\n${table}  };\n  return table;\n}\n\n}  // namespace quon::ui\n")
file(WRITE ${OUTPUT}.tmp "${out}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp ${OUTPUT}.file)
