# Writes the font file IN as a C++ source OUT that defines display_font_bytes().
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT} "#include <string_view>\nnamespace brenx {\nnamespace {\nconstexpr char kFont[] = {${bytes}};\n}\nstd::string_view display_font_bytes() { return {kFont, ${size}}; }\n}  // namespace brenx\n")
