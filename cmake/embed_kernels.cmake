# Writes OUT, a C++ source that holds the assembled kernel file IN as the
# program's built-in kernel source. The text goes in as raw string literals of
# at most PIECE bytes each, cut after a line end: some compilers limit the
# length of a single string literal, none the number of literals in an array.
set(PIECE 8000)
set(DELIM "korvix_cl")
file(READ "${IN}" text)
string(LENGTH "${text}" left)
if(left EQUAL 0)
  message(FATAL_ERROR "${IN} is empty: there is no kernel source to build in")
endif()
string(FIND "${text}" ")${DELIM}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds \")${DELIM}\"\", the end mark of the built-in text: choose another mark")
endif()
file(WRITE "${OUT}.tmp"
     "// Written by the build from the assembled korvix_Kernels.cl: edit the\n"
     "// pieces in kernels/ instead.\n"
     "#include \"opencl/builtin_kernels.hpp\"\n\n"
     "namespace {\n\n"
     "const char* const pieces[] = {\n")
while(left GREATER 0)
  string(SUBSTRING "${text}" 0 ${PIECE} piece)
  string(LENGTH "${piece}" taken)
  if(taken LESS left)
    string(FIND "${piece}" "\n" line_end REVERSE)
    if(line_end GREATER -1)
      math(EXPR taken "${line_end} + 1")
      string(SUBSTRING "${piece}" 0 ${taken} piece)
    endif()
  endif()
  file(APPEND "${OUT}.tmp" "R\"${DELIM}(${piece})${DELIM}\",\n")
  string(SUBSTRING "${text}" ${taken} -1 text)
  math(EXPR left "${left} - ${taken}")
endwhile()
file(APPEND "${OUT}.tmp"
     "};\n\n"
     "}  // namespace\n\n"
     "const std::string& builtin_kernel_source() {\n"
     "  static const std::string text = [] {\n"
     "    std::string joined;\n"
     "    for (const char* piece : pieces) joined += piece;\n"
     "    return joined;\n"
     "  }();\n"
     "  return text;\n"
     "}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
