# Writes INPUT as a byte array NAME (+ NAME_size) into the C++ file OUTPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "#include <cstddef>\nnamespace kw::assets {\nextern const unsigned char ${NAME}[];\nextern const std::size_t ${NAME}_size;\nalignas(16) const unsigned char ${NAME}[] = {\n${bytes}0};\nconst std::size_t ${NAME}_size = ${size};\n}\n")
