# cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<identifier> -P embed_bytes.cmake
# Writes the bytes of INPUT as `static const unsigned char NAME[]` into OUTPUT.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "static const unsigned char ${NAME}[] = {\n    ${bytes}\n};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
