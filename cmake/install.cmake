# Installation: the public headers, both deliverables with their version
# links, and for each deliverable a pkg-config file and a CMake package
# (find_package(Brevant) gives the imported target Brevant::Brevant).
#
# The headers go into a directory of their own, include/ldapclient: the
# classic names ldap.h and lber.h are also used by other LDAP libraries a
# system may carry, and a program must find ours through the flags of the
# package, never by accident.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LDAP_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ldapclient)
file(GLOB LDAP_PUBLIC_HEADERS CONFIGURE_DEPENDS ${LDAP_PUBLIC_INCLUDE}/*.h)
install(FILES ${LDAP_PUBLIC_HEADERS} DESTINATION ${LDAP_INSTALL_INCLUDEDIR})

# The pkg-config files find the prefix relative to where they lie, so that
# the prefix given to cmake --install, not the configured one, is the one
# they name.
file(RELATIVE_PATH LDAP_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" LDAP_PC_TO_PREFIX "${LDAP_PC_TO_PREFIX}")

foreach(name IN LISTS LDAP_DELIVERABLES)
  string(TOLOWER ${name} lname)
  install(TARGETS ${name} EXPORT ${name}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${LDAP_INSTALL_INCLUDEDIR})
  set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${cmakedir})

  set(LDAP_PACKAGE ${name})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/PackageConfig.cmake.in
    ${PROJECT_BINARY_DIR}/install/${name}Config.cmake INSTALL_DESTINATION ${cmakedir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/${name}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/install/${name}Config.cmake
                ${PROJECT_BINARY_DIR}/install/${name}ConfigVersion.cmake
          DESTINATION ${cmakedir})

  configure_file(${PROJECT_SOURCE_DIR}/cmake/install/package.pc.in
                 ${PROJECT_BINARY_DIR}/install/${lname}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/install/${lname}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
