# Windows x86-64 with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix: the
# POSIX threads variant, which std::thread needs), run under wine.  plim.dll
# is linked through cmake/plim.def, which fixes its exports and ordinals.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PLIM_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PLIM_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLIM_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PLIM_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PLIM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# wine-run.sh finds the compiler's run-time DLLs and the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

include(${CMAKE_CURRENT_LIST_DIR}/cross-packages.cmake)
