# `cmake --install`: the library, the headers a program needs to run a Receiver, and the
# CMake package that `find_package(tarvex CONFIG)` loads, all under the prefix (install
# component `development`; the Python module is component `python`).
include(CMakePackageConfigHelpers)

# node/receiver.h, the identifier constants and what they include; installed with their
# folders under include/tarvex, so that they include one another as in this tree.
set(TARVEX_PUBLIC_HEADERS
  codec/identifierconstants.h
  codec/tarvexfunctions.h
  codec/zelk_id_t.h
  net/busconnector.h
  net/networkconnector.h
  node/receiver.h
  node/tarvexdatamanager.h)
foreach(header ${TARVEX_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvex/${folder}
    COMPONENT development)
endforeach()

set(TARVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarvex)
install(TARGETS tarvex EXPORT tarvexTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(EXPORT tarvexTargets NAMESPACE tarvex:: DESTINATION ${TARVEX_INSTALL_CMAKEDIR} COMPONENT development)

list(JOIN TARVEX_BOOST_COMPONENTS " " TARVEX_BOOST_COMPONENT_NAMES)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tarvexConfig.cmake
  INSTALL_DESTINATION ${TARVEX_INSTALL_CMAKEDIR})
# Before 1.0 a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarvexConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarvexConfig.cmake ${PROJECT_BINARY_DIR}/tarvexConfigVersion.cmake
  DESTINATION ${TARVEX_INSTALL_CMAKEDIR} COMPONENT development)
