# AArch64 (64-bit, little-endian) with Debian's g++-aarch64-linux-gnu, run
# under qemu-user on its most capable processor model (-cpu max), so that
# every processor-specific path the library chooses at run time is taken.
set(PLIM_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${PLIM_TRIPLE} -cpu max)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
