# Writes a C++ source holding the text of a file as one constant, returned
# by a function: cmake -DIN=<file> -DOUT=<source> -DFUNCTION=<name> -P embed_text.cmake
# The text goes out in raw-string pieces that the compiler joins.
file(READ "${IN}" text)
string(LENGTH "${text}" size)
set(out "// Made from ${IN} at build time; edit that file, not this one.\n")
string(APPEND out "#include <string_view>\n\nnamespace morvik {\n\nstd::string_view ${FUNCTION}() {\n")
string(APPEND out "    static constexpr char kText[] =\n")
set(at 0)
while(at LESS size)
  string(SUBSTRING "${text}" ${at} 4096 piece)
  string(APPEND out "        R\"embedded(${piece})embedded\"\n")
  math(EXPR at "${at} + 4096")
endwhile()
string(APPEND out "        \"\";\n    return {kText, sizeof(kText) - 1};\n}\n\n}  // namespace morvik\n")
file(WRITE "${OUT}" "${out}")
