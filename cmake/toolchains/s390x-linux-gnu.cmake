# s390x (64-bit, big-endian) with Debian's g++-s390x-linux-gnu, run under
# qemu-user.
set(PLIM_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/${PLIM_TRIPLE})
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
