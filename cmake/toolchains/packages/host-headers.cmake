# A directory that holds only the named header directories of the build
# machine's /usr/include (as links), for header-only libraries: adding
# /usr/include itself would give the target's compiler the build machine's
# C library headers.
function(plim_host_headers out)
  set(dir ${CMAKE_BINARY_DIR}/host-headers)
  foreach(name IN LISTS ARGN)
    if(NOT EXISTS ${dir}/${name})
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK /usr/include/${name} ${dir}/${name} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()
