# Writes OUT, a C++ source that holds the assembled kernel file IN as the
# program's built-in kernel source. The text goes in as an array of bytes, not
# as string literals: compilers limit the length of a literal, and they turn
# the line ends of a literal's source (CR LF) into LF, so the built-in text
# would differ from the file.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "${IN} is empty: there is no kernel source to build in")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],)(0x[0-9a-f][0-9a-f],))"
       "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
     "// Written by the build from the assembled korvix_Kernels.cl: edit the\n"
     "// pieces in kernels/ instead.\n"
     "#include \"opencl/builtin_kernels.hpp\"\n\n"
     "namespace {\n\n"
     "const unsigned char bytes[] = {\n"
     "${bytes}\n"
     "};\n\n"
     "}  // namespace\n\n"
     "const std::string& builtin_kernel_source() {\n"
     "  static const std::string text(reinterpret_cast<const char*>(bytes), sizeof bytes);\n"
     "  return text;\n"
     "}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
