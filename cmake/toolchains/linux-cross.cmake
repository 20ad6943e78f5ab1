# What every Linux cross build shares; the per-target files set
# PLIM_TRIPLE and CMAKE_SYSTEM_PROCESSOR, then include this one.
#
# Debian's cross compilers (g++-TRIPLE) keep the target's C library and
# headers under /usr/TRIPLE, which is searched for libraries and headers;
# programs (the build tools) come from the build machine.  The tests run
# under CMAKE_CROSSCOMPILING_EMULATOR when the per-target file sets one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PLIM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PLIM_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${PLIM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

include(${CMAKE_CURRENT_LIST_DIR}/cross-packages.cmake)
