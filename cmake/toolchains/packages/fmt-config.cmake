# fmt from the build machine's headers (libfmt-dev), header-only.
if(NOT TARGET fmt::fmt)
  if(NOT EXISTS /usr/include/fmt/format.h)
    set(fmt_FOUND FALSE)
    set(fmt_NOT_FOUND_MESSAGE "no fmt headers in /usr/include/fmt (libfmt-dev)")
    return()
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/host-headers.cmake)
  plim_host_headers(_plim_headers fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_plim_headers}
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
set(fmt_FOUND TRUE)
