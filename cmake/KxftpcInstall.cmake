# Install rules: what `cmake --install build --prefix P` puts under P.
#
#   lib/libkxftpc.so.1.0.0, libkxftpc.so.1, libkxftpc.so   the library and its SONAME links
#   include/kxftpc.h                                       the public header
#   lib/pkgconfig/kxftpc.pc                                pkg-config
#   lib/cmake/kxftpc/                                      find_package(kxftpc): kxftpc::kxftpc
#   bin/kxftpc                                             the command-line host
#   share/man/man1/kxftpc.1, share/man/man3/kxftpc.3       manual pages (one per call in man3)
#   share/man/man3/kxftpc_tls.3                            the TLS companion's page (and links)
#   share/bash-completion/completions/kxftpc               completion for bash
#
# A companion library (a TLS transport, say) is one more call of kxftpc_install_library from
# the top-level CMakeLists.txt: it joins the same exported target set and gets its own .pc.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KXFTPC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kxftpc)

# kxftpc_install_library(TARGET HEADER DESCRIPTION): installs a shared library of the project
# with its SONAME links and its public header, adds it to the exported targets (as
# kxftpc::TARGET) and writes its pkg-config file TARGET.pc.
function(kxftpc_install_library target header description)
  target_include_directories(${target} INTERFACE
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS ${target} EXPORT kxftpcTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  # The .pc finds the prefix from its own place: count the way up from libdir/pkgconfig.
  file(RELATIVE_PATH up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  set(KXFTPC_PC_UP ${up})
  set(KXFTPC_PC_NAME ${target})
  set(KXFTPC_PC_LIB ${target})
  set(KXFTPC_PC_DESCRIPTION ${description})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/kxftpc.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${target}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${target}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# The package files; called once, after every library has been added.
function(kxftpc_install_package)
  install(EXPORT kxftpcTargets NAMESPACE kxftpc:: DESTINATION ${KXFTPC_CMAKE_DIR})
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/kxftpcConfig.cmake.in
    ${CMAKE_BINARY_DIR}/cmake/kxftpcConfig.cmake INSTALL_DESTINATION ${KXFTPC_CMAKE_DIR})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/kxftpcConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/kxftpcConfig.cmake
                ${CMAKE_BINARY_DIR}/cmake/kxftpcConfigVersion.cmake
          DESTINATION ${KXFTPC_CMAKE_DIR})
endfunction()

# Manual pages: man/kxftpc.1 and man/kxftpc.3, and in man3 one small page per exported call
# that points at kxftpc.3, so `man kxftpc_read_at` finds it.
function(kxftpc_install_man)
  install(FILES ${CMAKE_SOURCE_DIR}/man/kxftpc.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/man/kxftpc.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
  file(STRINGS ${CMAKE_SOURCE_DIR}/include/kxftpc.h decls REGEX "^KXFTPC_API")
  foreach(decl ${decls})
    string(REGEX MATCH "(kxftpc_[a-z_0-9]+|kxrch_get)\\(" call "${decl}")
    string(REPLACE "(" "" call "${call}")
    if(call)
      file(WRITE ${CMAKE_BINARY_DIR}/man3/${call}.3 ".so man3/kxftpc.3\n")
      install(FILES ${CMAKE_BINARY_DIR}/man3/${call}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
    endif()
  endforeach()
  # The TLS companion's page, and one link per call of its.
  install(FILES ${CMAKE_SOURCE_DIR}/man/kxftpc_tls.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
  foreach(call kxftpc_tls_new kxftpc_tls_free kxftpc_tls_report)
    file(WRITE ${CMAKE_BINARY_DIR}/man3/${call}.3 ".so man3/kxftpc_tls.3\n")
    install(FILES ${CMAKE_BINARY_DIR}/man3/${call}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
  endforeach()
endfunction()
