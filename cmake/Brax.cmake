# Build helpers shared by the subsystem folders.

# Gives every source file of the list BRAX_SRC="<base name without
# extension>", the name that log messages and error records carry.
function(brax_srcnames)
  foreach(src IN LISTS ARGN)
    get_filename_component(name "${src}" NAME_WE)
    set_property(SOURCE "${src}" APPEND PROPERTY COMPILE_DEFINITIONS "BRAX_SRC=\"${name}\"")
  endforeach()
endfunction()

# brax_subsystem(NAME [DEPS targets...])
# Builds the *.cpp files of the calling folder into the static, position
# independent library brax_NAME (what the tests of internals link) and
# registers it for libbraxsysnotify.so.
function(brax_subsystem name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_library(brax_${name} STATIC ${srcs})
  brax_srcnames(${srcs})
  target_include_directories(brax_${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(brax_${name} PUBLIC brax_common ${A_DEPS})
  # Every channel reports its attempts into the journal, which lies below them.
  if(NOT name STREQUAL "journal")
    target_link_libraries(brax_${name} PUBLIC brax_journal)
  endif()
  set_property(GLOBAL APPEND PROPERTY BRAX_SUBSYSTEMS brax_${name})
endfunction()

# brax_version_script(TARGET HEADER NODE)
# Links the shared library TARGET with a version script generated from HEADER
# (cmake/exports.py): what the header declares for export goes into version
# node NODE, everything else, standard library instances included, is local.
# The target's property BRAX_VERSION_NODE names the node (for the export check).
function(brax_version_script target header node)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  add_custom_command(OUTPUT ${map}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/exports.py map ${header} ${node} ${map}
    DEPENDS ${header} ${PROJECT_SOURCE_DIR}/cmake/exports.py
    COMMENT "Generating the version script of ${target}")
  add_custom_target(${target}_version_script DEPENDS ${map})
  add_dependencies(${target} ${target}_version_script)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  set_property(TARGET ${target} PROPERTY BRAX_VERSION_NODE ${node})
endfunction()

# libbraxsysnotify.so: the objects of every registered subsystem, behind
# hidden visibility, so only what the exported header marks is exported.
# (Objects rather than whole archives: the subsystem libraries also depend on
# one another, and a library may appear only once in a link.)
function(brax_shared_library)
  get_property(subs GLOBAL PROPERTY BRAX_SUBSYSTEMS)
  set(objs)
  foreach(s IN LISTS subs ITEMS brax_common)
    list(APPEND objs $<TARGET_OBJECTS:${s}>)
  endforeach()
  add_library(braxsysnotify SHARED ${PROJECT_SOURCE_DIR}/src/common/library.cpp ${objs})
  target_include_directories(braxsysnotify PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # jsoncpp is public: the header's C++ interfaces take Json::Value.
  target_link_libraries(braxsysnotify PUBLIC braxplatform PkgConfig::JSONCPP
    PRIVATE SQLite::SQLite3 CURL::libcurl PkgConfig::JSONC OpenSSL::Crypto ${CMAKE_DL_LIBS})
  target_link_options(braxsysnotify PRIVATE -Wl,--no-undefined)
  set_target_properties(braxsysnotify PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 0)
  brax_version_script(braxsysnotify ${PROJECT_SOURCE_DIR}/include/braxsysnotify.h BRAXSYSNOTIFY_0)
  install(TARGETS braxsysnotify EXPORT braxsysnotifyTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/braxsysnotify.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()
