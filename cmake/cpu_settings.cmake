# Writes OUT: the sample settings file IN with VectorSize=16, the setting a CPU
# OpenCL driver needs, for the quick start in the build folder.
file(READ "${IN}" text)
string(REPLACE "\nVectorSize=4\n" "\nVectorSize=16\n" tuned "${text}")
if(tuned STREQUAL text)
  message(FATAL_ERROR "${IN} has no line VectorSize=4 to tune")
endif()
file(WRITE "${OUT}"
     "# Written by the build from korvix.ini in the top folder, with VectorSize=16\n"
     "# for the CPU OpenCL driver (README.md, \"Quick start\"). The build writes it\n"
     "# again whenever that file changes: keep settings of your own in a folder of\n"
     "# your own.\n#\n"
     "${tuned}")
