# 32-bit x86 with Debian's g++-i686-linux-gnu.  The programs run directly
# on an x86-64 kernel: they name the cross C library's loader and library
# directory themselves, so the build machine needs no 32-bit libraries of
# its own.
set(PLIM_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PLIM_TARGET_RUNTIME /usr/${PLIM_TRIPLE}/lib)
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
       " -Wl,--dynamic-linker=${PLIM_TARGET_RUNTIME}/ld-linux.so.2 -Wl,-rpath,${PLIM_TARGET_RUNTIME}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath,${PLIM_TARGET_RUNTIME}")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
