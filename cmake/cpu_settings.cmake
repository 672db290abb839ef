# Writes OUT: the sample settings file IN with VectorSize=16 and GPUSieve=1, the
# fastest settings measured on a CPU OpenCL driver, for the quick start in the
# build folder.
file(READ "${IN}" text)
set(tuned "${text}")
foreach(pair "VectorSize=4;VectorSize=16" "GPUSieve=0;GPUSieve=1")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(REPLACE "\n${from}\n" "\n${to}\n" next "${tuned}")
  if(next STREQUAL tuned)
    message(FATAL_ERROR "${IN} has no line ${from} to tune")
  endif()
  set(tuned "${next}")
endforeach()
file(WRITE "${OUT}"
     "# Written by the build from korvix.ini in the top folder, with VectorSize=16\n"
     "# and GPUSieve=1 for the CPU OpenCL driver (README.md, \"Quick start\"). The build writes it\n"
     "# again whenever that file changes: keep settings of your own in a folder of\n"
     "# your own.\n#\n"
     "${tuned}")
