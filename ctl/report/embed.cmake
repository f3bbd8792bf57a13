# Writes OUT, a C++ source that holds each of FILES (NAME=PATH|NAME=PATH...) as
#   extern const char NAME[]; extern const unsigned long NAME_SIZE;
# the file's bytes, with a NUL after them that NAME_SIZE does not count.
#   cmake -DOUT=assets.cpp "-DFILES=A=a.js|B=b.html" -P embed.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(code "// Made by embed.cmake at build time; not to be edited.\n")
foreach(item IN LISTS FILES)
  string(FIND "${item}" "=" eq)
  string(SUBSTRING "${item}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${item}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND code "extern const char ${name}[];\nextern const unsigned long ${name}_SIZE;\n"
                     "const char ${name}[] = {${bytes}0};\nconst unsigned long ${name}_SIZE = ${size};\n")
endforeach()
file(WRITE "${OUT}.new" "${code}")
file(RENAME "${OUT}.new" "${OUT}")
