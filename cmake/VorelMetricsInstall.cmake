# Installation: headers, the shared library, metrics-tee with its manual page,
# a CMake package and a pkg-config file. debian/ splits them into packages.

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
    COMPONENT tool)
  install(TARGETS metrics-tee-web-config
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/metrics-tee
    COMPONENT tool)
endif()
if(VOREL_METRICS_TEE_MAN_PAGE)
  install(FILES ${VOREL_METRICS_TEE_MAN_PAGE}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT tool)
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
# A /usr install belongs to the system's package manager and is not moved:
# there the paths are plain, so that pkg-config knows them for the system
# folders and leaves -I/usr/include and -L/usr/lib/... out of the flags.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VOREL_METRICS_PC_PREFIX /usr)
else()
  file(RELATIVE_PATH to_prefix
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
    ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  set(VOREL_METRICS_PC_PREFIX "\${pcfiledir}/${to_prefix}")
endif()
configure_file(cmake/vorel-metrics.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/vorel-metrics.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vorel-metrics.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
