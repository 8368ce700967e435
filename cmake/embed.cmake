# Turns a file into a C++ source that defines `const std::string_view NAME`
# in namespace resources. Runs with cmake -P, so cross builds need no host tool.
# Usage: cmake -DINPUT=file -DOUTPUT=out.cpp -DNAME=labPage -P embed.cmake

cmake_minimum_required(VERSION 3.20)
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n"
  "namespace resources {\n"
  "namespace {\n"
  "const unsigned char data[${size} + 1] = {\n${bytes}0x00};\n"
  "}  // namespace\n"
  "extern const std::string_view ${NAME}{reinterpret_cast<const char*>(data), ${size}};\n"
  "}  // namespace resources\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
