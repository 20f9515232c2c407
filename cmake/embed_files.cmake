# cmake -DOUTPUT=<file.cpp> -DTABLE=<name> -DHEADER=<include> -DENTRIES="<key>=<path>|..." -P embed_files.cmake
# Writes a C++ source with one byte array per file and a table <name> of {key, bytes} in the
# order given; the header declares the table.
set(arrays "")
set(rows "")
set(index 0)
string(REPLACE "|" ";" ENTRIES "${ENTRIES}")
foreach(entry ${ENTRIES})
  string(FIND "${entry}" "=" split)
  string(SUBSTRING "${entry}" 0 ${split} key)
  math(EXPR value_start "${split} + 1")
  string(SUBSTRING "${entry}" ${value_start} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(16) constexpr std::uint8_t file_${index}[${size}] = {\n${bytes}\n};\n")
  string(APPEND rows "    {\"${key}\", {file_${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}"
"// Generated from the files named in the build; do not edit.\n#include \"${HEADER}\"\n\nnamespace qw {\nnamespace {\n${arrays}}  // namespace\n\nconst std::array<EmbeddedFile, ${index}> ${TABLE} = {{\n${rows}}};\n\n}  // namespace qw\n")
