# Writes a C++ header that holds a program's Python statements as one
# character array, so the program carries them inside its executable.
#   cmake -DINPUT=<file.py> -DOUTPUT=<header> -DSYMBOL=<array name> -P embed_statements.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# 64 bytes per line of the literal.
string(REPEAT "...." 64 line)
string(REGEX REPLACE "(${line})" "\\1\"\n    \"" escaped "${escaped}")
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${source_name} at build time; edit that file instead.\n"
  "#pragma once\n\n"
  "inline constexpr char ${SYMBOL}[] =\n    \"${escaped}\";\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
