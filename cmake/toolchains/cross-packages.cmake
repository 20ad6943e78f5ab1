# The test and tool dependencies of a cross build, from the build
# machine's Debian packages but compiled for the target: GoogleTest from
# the sources that libgtest-dev ships, fmt (header-only) and CLI11
# (header-only).  find_package() finds the files in packages/, which make
# those targets; their binary packages are the build machine's and of no
# use to the target.
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/packages CACHE PATH "GoogleTest, built from source")
set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/packages CACHE PATH "fmt, header-only")
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/packages CACHE PATH "CLI11, header-only")
