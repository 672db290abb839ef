# Concatenates the kernel pieces into one OpenCL source file.
string(REPLACE "|" ";" PIECES "${PIECES}")
file(WRITE ${OUT}.tmp "")
foreach(piece ${PIECES})
  file(READ ${piece} text)
  get_filename_component(name ${piece} NAME)
  file(APPEND ${OUT}.tmp "// ---- ${name} ----\n${text}\n")
endforeach()
file(RENAME ${OUT}.tmp ${OUT})
