# Installation: headers, the shared library, metrics-tee, a CMake package and
# a pkg-config file, plus a Debian package through CPack.

include(CMakePackageConfigHelpers)

set(VOREL_METRICS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorel_metrics)

install(DIRECTORY include/metrics
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development
  FILES_MATCHING PATTERN "*.h")

install(TARGETS vorel_metrics EXPORT vorel_metrics_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime
    NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET metrics-tee)
  install(TARGETS metrics-tee
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT runtime)
endif()

install(EXPORT vorel_metrics_targets
  NAMESPACE vorel::
  FILE vorel_metricsTargets.cmake
  DESTINATION ${VOREL_METRICS_CMAKE_DIR}
  COMPONENT development)

configure_package_config_file(cmake/vorel_metricsConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vorel_metricsConfig.cmake
  INSTALL_DESTINATION ${VOREL_METRICS_CMAKE_DIR})
# Before 1.0 every minor version may change the interface.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(compatibility SameMinorVersion)
else()
  set(compatibility SameMajorVersion)
endif()
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/vorel_metricsConfigVersion.cmake
  COMPATIBILITY ${compatibility})
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/vorel_metricsConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vorel_metricsConfigVersion.cmake
  DESTINATION ${VOREL_METRICS_CMAKE_DIR}
  COMPONENT development)

# pkg-config: paths relative to the .pc file, so the install can be moved.
file(RELATIVE_PATH VOREL_METRICS_PC_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
  ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VOREL_METRICS_PC_TO_PREFIX
  "${VOREL_METRICS_PC_TO_PREFIX}")
configure_file(cmake/vorel-metrics.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/vorel-metrics.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vorel-metrics.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

set(CPACK_PACKAGE_NAME vorel-metrics)
set(CPACK_PACKAGE_VENDOR "vorel-metrics developers")
set(CPACK_PACKAGE_CONTACT "vorel-metrics developers <vorel-metrics@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Capture metric lines from text and aggregate them by name")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
