# Turns files into C++ data so the executable needs nothing from disk at run time.
# Inputs: OUT (generated .cpp), ROOT (the folder the files are named relative to), FILES (list);
# a file outside ROOT is named by its file name alone.
# Without NAME: a table of the page files (shell/assets.hpp). With NAME (and NAMESPACE): the one
# file in FILES as `const std::string_view NAMESPACE::NAME`.
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(entries "")
set(i 0)
foreach(f IN LISTS FILES)
  # A file generated in the build tree is served by its name, at the top.
  cmake_path(IS_PREFIX ROOT "${f}" NORMALIZE under_root)
  if(under_root)
    file(RELATIVE_PATH rel "${ROOT}" "${f}")
  else()
    cmake_path(GET f FILENAME rel)
  endif()
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "static const unsigned char file_${i}[] = {${bytes} 0};\n")
  string(APPEND entries "  {\"/${rel}\", file_${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(DEFINED NAME)
  file(WRITE "${OUT}.tmp" "// Generated from ${rel}; do not edit.\n#include <string_view>\n${body}\nnamespace ${NAMESPACE} {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME}(reinterpret_cast<const char*>(file_0), ${size});\n}\n")
else()
  file(WRITE "${OUT}.tmp" "// Generated from the page files; do not edit.\n#include \"shell/assets.hpp\"\nnamespace vx::assets {\n${body}\nstatic const Asset table[] = {\n${entries}};\nstd::span<const Asset> all() { return table; }\n}\n")
endif()
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
