# GoogleTest compiled for the target from /usr/src/googletest, the sources
# of Debian's libgtest-dev, as the GTest::gtest target that the tests link.
if(NOT TARGET gtest)
  set(_plim_gtest_source /usr/src/googletest/googletest)
  if(NOT EXISTS ${_plim_gtest_source}/CMakeLists.txt)
    set(GTest_FOUND FALSE)
    set(GTest_NOT_FOUND_MESSAGE "no GoogleTest sources in ${_plim_gtest_source} (libgtest-dev)")
    return()
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${_plim_gtest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Recent sources name their targets GTest:: themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
set(GTest_FOUND TRUE)
