# What `cmake --install` puts beside the libraries, the headers and the
# braxnotify command: the pkg-config file, the CMake package and the man page.
# Everything is relative to the prefix given at install time.
include(CMakePackageConfigHelpers)

# The installed libraries find one another beside themselves, wherever the
# prefix is: a program that links only libbraxsysnotify still gets the
# platform library it needs.
set_target_properties(braxsysnotify braxplatform braxsmtp PROPERTIES INSTALL_RPATH "$ORIGIN")

# Installed here too (beside its own rule) so that the package exports it.
install(TARGETS braxplatform EXPORT braxsysnotifyTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(BRAX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/braxsysnotify)
install(EXPORT braxsysnotifyTargets NAMESPACE braxsysnotify:: DESTINATION ${BRAX_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/braxsysnotifyConfig.cmake.in
  ${PROJECT_BINARY_DIR}/braxsysnotifyConfig.cmake INSTALL_DESTINATION ${BRAX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/braxsysnotifyConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/braxsysnotifyConfig.cmake ${PROJECT_BINARY_DIR}/braxsysnotifyConfigVersion.cmake
  DESTINATION ${BRAX_CMAKE_DIR})

# The .pc file finds the prefix from its own place (${pcfiledir}).
file(RELATIVE_PATH BRAX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" BRAX_PC_TO_PREFIX "${BRAX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/braxsysnotify.pc.in ${PROJECT_BINARY_DIR}/braxsysnotify.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/braxsysnotify.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/docs/braxnotify.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
