# Writes the file IN as a C++ source OUT that defines `std::string_view brenx::FUNC()` giving its
# bytes: how the program carries the display face and the watermark inside itself.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT} "#include <string_view>\nnamespace brenx {\nnamespace {\nconstexpr char kBytes[] = {${bytes}};\n}\nstd::string_view ${FUNC}() { return {kBytes, ${size}}; }\n}  // namespace brenx\n")
