# Writes OUT: the sample settings file IN with VectorSize=16 and GPUSieve=1, the
# fastest settings measured on a CPU OpenCL driver, for the quick start in the
# build folder. The sample already chooses GPUSieve=1; a sample edited back to
# 0 is still tuned.
file(READ "${IN}" text)
set(tuned "${text}")
string(REPLACE "\nGPUSieve=0\n" "\nGPUSieve=1\n" tuned "${tuned}")
if(NOT tuned MATCHES "\nGPUSieve=1\n")
  message(FATAL_ERROR "${IN} has no line GPUSieve=0 or GPUSieve=1 to tune")
endif()
# The sample leaves VectorSize to the device's advice; the copy sets it.
foreach(pair "#VectorSize=16;VectorSize=16")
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
