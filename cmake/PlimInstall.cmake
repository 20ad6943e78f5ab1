# Install rules: the libraries with their soname links, the headers, the
# command and its manual page, a relocatable CMake package (plim::plim,
# plim::cxx; components c and cxx) and pkg-config files (plim, plimcxx,
# and plim-static, plimcxx-static for the archives).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PLIM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/plim)

install(TARGETS plim plim_static plim_cxx plim_cxx_static
  EXPORT plimTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/plim.h ${PROJECT_SOURCE_DIR}/include/plim.hpp
  ${PROJECT_SOURCE_DIR}/include/plim_index.hpp ${PROJECT_SOURCE_DIR}/include/plim_buffers.hpp
  ${PROJECT_SOURCE_DIR}/include/plim_streams.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT plimTargets NAMESPACE plim:: DESTINATION ${PLIM_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/plimConfig.cmake.in
  ${PROJECT_BINARY_DIR}/plimConfig.cmake INSTALL_DESTINATION ${PLIM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/plimConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/plimConfig.cmake ${PROJECT_BINARY_DIR}/plimConfigVersion.cmake
  DESTINATION ${PLIM_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so the install can move.
file(RELATIVE_PATH PLIM_PC_PREFIX_FROM_PCDIR
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" PLIM_PC_PREFIX_FROM_PCDIR "${PLIM_PC_PREFIX_FROM_PCDIR}")
# One module per library, and one per archive (*-static): a .pc file
# cannot give --static another file for the same -l.
set(PLIM_PC_FILES)
foreach(module plim plim-static plimcxx plimcxx-static)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${module}.pc.in ${PROJECT_BINARY_DIR}/${module}.pc @ONLY)
  list(APPEND PLIM_PC_FILES ${PROJECT_BINARY_DIR}/${module}.pc)
endforeach()
install(FILES ${PLIM_PC_FILES} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET plim_cli)
  # The command finds the libraries it links from its own place, so that
  # it starts from any prefix, moved or not, outside the loader's path.
  file(RELATIVE_PATH PLIM_LIBDIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
       ${CMAKE_INSTALL_FULL_LIBDIR})
  if(APPLE)
    set(PLIM_ORIGIN @loader_path)
  else()
    set(PLIM_ORIGIN $ORIGIN)
  endif()
  set_target_properties(plim_cli PROPERTIES
    INSTALL_RPATH "${PLIM_ORIGIN}/${PLIM_LIBDIR_FROM_BINDIR}")
  install(TARGETS plim_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/tools/plim/plim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
