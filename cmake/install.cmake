# What `cmake --install` puts under the prefix, and nothing more: the shared
# library (component Runtime), the header, the CMake package and the
# pkg-config file (Development), and the host program (Tools).
include(CMakePackageConfigHelpers)

set(TRELLIS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Trellis)

install(TARGETS trellis EXPORT TrellisTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
install(FILES ${CMAKE_SOURCE_DIR}/api/trellis.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT Development)
install(EXPORT TrellisTargets NAMESPACE Trellis:: DESTINATION ${TRELLIS_CMAKE_DIR}
  COMPONENT Development)

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/TrellisConfig.cmake.in
  ${CMAKE_BINARY_DIR}/TrellisConfig.cmake INSTALL_DESTINATION ${TRELLIS_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TrellisConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TrellisConfig.cmake ${CMAKE_BINARY_DIR}/TrellisConfigVersion.cmake
  DESTINATION ${TRELLIS_CMAKE_DIR} COMPONENT Development)

# The pkg-config file finds the prefix from its own place, so it stays right
# for whatever --prefix the install is given.
set(TRELLIS_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TRELLIS_PC_TO_PREFIX /${TRELLIS_PC_DIR} /)
string(REGEX REPLACE "/$" "" TRELLIS_PC_TO_PREFIX "${TRELLIS_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/trellis.pc.in ${CMAKE_BINARY_DIR}/trellis.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/trellis.pc DESTINATION ${TRELLIS_PC_DIR} COMPONENT Development)

# The host program finds the library installed beside it.
file(RELATIVE_PATH TRELLIS_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(trellis-host PROPERTIES INSTALL_RPATH "$ORIGIN/${TRELLIS_BIN_TO_LIB}")
install(TARGETS trellis-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
