# Writes a C++ source that holds the bytes of one file:
# cmake -DIN=<file> -DOUT=... -DSYMBOL=... -P embed_file.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
# Break the initialiser into lines so compilers and editors stay happy.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" body "${body}")
file(WRITE "${OUT}.new" "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace bc::carried {\nstatic const char data[${size} + 1] = {\n${body}'\\0'};\nextern const std::string_view ${SYMBOL}(data, ${size});\n}\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
