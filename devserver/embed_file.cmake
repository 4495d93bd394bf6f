# Turns one file into a C++ source that returns its bytes:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_file.cmake
# The bytes go in as a hex list, so no character of the file can break the source.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
       bytes "${bytes}")
file(WRITE "${OUTPUT}"
     "// Generated from ${INPUT}; do not edit.\n"
     "#include <string_view>\n\n"
     "namespace ${NAMESPACE} {\n\n"
     "namespace {\nconst unsigned char kBytes[] = {\n${bytes}0};\n}  // namespace\n\n"
     "std::string_view ${FUNCTION}() {\n"
     "  return {reinterpret_cast<const char*>(kBytes), sizeof kBytes - 1};\n"
     "}\n\n"
     "}  // namespace ${NAMESPACE}\n")
