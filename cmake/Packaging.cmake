# Releases: install rules, the Debian package (Linux) and the zip (Windows),
# both made by CPack from the install rules. `./dev package` builds them.
set(QEL_LICENSE_FILE ${PROJECT_SOURCE_DIR}/LICENSE)
set(QEL_MAINTAINER "${QEL_VENDOR} <support@brindlewick.example>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME zirizod3)
set(CPACK_PACKAGE_VENDOR "${QEL_VENDOR}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${QEL_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QEL_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(EXISTS ${QEL_LICENSE_FILE})
  set(CPACK_RESOURCE_FILE_LICENSE ${QEL_LICENSE_FILE})
endif()

if(WIN32)
  # The DLL's version resource, beside the dialog template.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/version.rc.in ${QEL_GENERATED_DIR}/zirizod3_version.rc @ONLY)
  target_sources(zirizod3 PRIVATE ${QEL_GENERATED_DIR}/zirizod3_version.rc)

  # Its test reads it back through version.dll, as Explorer does.
  if(TARGET win_version_resource_test)
    target_link_libraries(win_version_resource_test PRIVATE version)
  endif()

  # Every Windows build ships what it tests: the binaries stripped, their debug
  # information in NAME.debug beside them, found by a debugger through the
  # debug link. A linker launcher does it, as the targets live in other folders.
  foreach(target zirizod3 tavmex qelhost)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES CXX_LINKER_LAUNCHER
                            "${CMAKE_CURRENT_LIST_DIR}/link_and_split_debug.sh;${CMAKE_OBJCOPY}")
    endif()
  endforeach()

  # The zip: the driver, README and licence at the top; qelhost/ holds the
  # command-line host ready to run, with a copy of the driver and the
  # stand-in host library, which must never go into a real host's folder.
  # The debug files go into a zip of their own.
  install(FILES $<TARGET_FILE:zirizod3> ${PROJECT_SOURCE_DIR}/README.md DESTINATION . COMPONENT runtime)
  if(EXISTS ${QEL_LICENSE_FILE})
    install(FILES ${QEL_LICENSE_FILE} DESTINATION . COMPONENT runtime)
  endif()
  install(FILES $<TARGET_FILE:qelhost> $<TARGET_FILE:zirizod3> $<TARGET_FILE:tavmex> DESTINATION qelhost
          COMPONENT runtime)
  # Unpacked over the first, each debug file lands beside its binary.
  install(FILES $<TARGET_FILE:zirizod3>.debug DESTINATION . COMPONENT debug)
  install(FILES $<TARGET_FILE:qelhost>.debug DESTINATION qelhost COMPONENT debug)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL runtime debug)
  set(CPACK_ARCHIVE_RUNTIME_FILE_NAME zirizod3-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_DEBUG_FILE_NAME zirizod3-${PROJECT_VERSION}-win32-debug)
  add_custom_target(package_files DEPENDS zirizod3 tavmex qelhost)
  include(CPack)

  if(QEL_BUILD_TESTS)
    add_test(NAME win_release_zip
             COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/windows_zip_test.sh
                     ${PROJECT_SOURCE_DIR}/tests/windows/wine_run.sh ${CMAKE_BINARY_DIR}/wine ${PROJECT_BINARY_DIR}
                     ${PROJECT_VERSION} ${CMAKE_OBJDUMP})
    set_tests_properties(win_release_zip PROPERTIES FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_com
                         TIMEOUT 600)
  endif()
  return()
endif()

# Linux. On Debian the library goes into the multiarch folder, which the loader
# searches under /usr and /usr/local alike.
include(GNUInstallDirs)
# GNUInstallDirs picks that folder only when the build's prefix is /usr; the
# package is laid out under /usr whatever the build's prefix.
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(QEL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})

# The library under its SONAME (libzirizod3.so.1, a link to .so.1.0.0), which
# an installed qelhost loads through the loader's search. No unversioned link:
# hosts load the driver at run time and never link it.
set_target_properties(zirizod3 PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
# The stand-in host library (libtavmex.so) stays out: without a host library the
# driver logs to stderr, and the name belongs to the host's maker.
set(QEL_INSTALLED_PROGRAMS qelhost df1sim)
if(TARGET qelgate)
  list(APPEND QEL_INSTALLED_PROGRAMS qelgate)
endif()
# Installed files need no RUNPATH: qelhost finds the driver through the loader.
set_target_properties(zirizod3 ${QEL_INSTALLED_PROGRAMS} PROPERTIES INSTALL_RPATH "")
install(TARGETS ${QEL_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zirizod3 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(FILES ${PROJECT_SOURCE_DIR}/include/qel/abi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel)
if(TARGET qelgate)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/qelgate.service DESTINATION lib/systemd/system)
endif()

# Documentation: README, example configurations (packaging/examples and any
# tools/*/examples), copyright and changelog as Debian wants them.
file(GLOB QEL_EXAMPLES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/examples/*
     ${PROJECT_SOURCE_DIR}/tools/*/examples/*)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QEL_DOC_DIR})
install(FILES ${QEL_EXAMPLES} DESTINATION ${QEL_DOC_DIR}/examples)
if(EXISTS ${QEL_LICENSE_FILE})
  file(READ ${QEL_LICENSE_FILE} QEL_LICENSE_TEXT)
else()
  set(QEL_LICENSE_TEXT "No licence has been granted yet: all rights reserved.")
endif()
set(QEL_PACKAGING_DIR ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${QEL_PACKAGING_DIR}/copyright @ONLY)
# The last commit's date, so that the changelog stays the same between builds.
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD OUTPUT_VARIABLE QEL_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT QEL_CHANGELOG_DATE)
  string(TIMESTAMP QEL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${QEL_PACKAGING_DIR}/changelog @ONLY)
install(FILES ${QEL_PACKAGING_DIR}/copyright DESTINATION ${QEL_DOC_DIR})

# Manual pages from each program's --help, with the project's version.
find_program(QEL_HELP2MAN help2man)
find_program(QEL_GZIP gzip)
set(QEL_DOC_OUTPUTS ${QEL_PACKAGING_DIR}/changelog.gz)
add_custom_command(OUTPUT ${QEL_PACKAGING_DIR}/changelog.gz
  COMMAND ${QEL_GZIP} -9nkf ${QEL_PACKAGING_DIR}/changelog
  DEPENDS ${QEL_PACKAGING_DIR}/changelog VERBATIM)
install(FILES ${QEL_PACKAGING_DIR}/changelog.gz DESTINATION ${QEL_DOC_DIR})
if(QEL_HELP2MAN)
  set(QEL_MAN_NAME_qelhost "command-line host for the ZIRIZOD3 DF1 driver")
  set(QEL_MAN_NAME_df1sim "DF1 full-duplex controller simulator")
  set(QEL_MAN_NAME_qelgate "gateway from DF1 controllers to MQTT, Modbus TCP and the web")
  foreach(program ${QEL_INSTALLED_PROGRAMS})
    set(page ${QEL_PACKAGING_DIR}/man/${program}.1)
    # Sections help2man cannot make from --help (examples, files, see also).
    set(include_file ${PROJECT_SOURCE_DIR}/packaging/man/${program}.h2m)
    set(include_option "")
    set(include_depends "")
    if(EXISTS ${include_file})
      set(include_option --include=${include_file})
      set(include_depends ${include_file})
    endif()
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QEL_PACKAGING_DIR}/man
      COMMAND ${QEL_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION} ${include_option}
              "--name=${QEL_MAN_NAME_${program}}" --output=${page} $<TARGET_FILE:${program}>
      COMMAND ${QEL_GZIP} -9nf ${page}
      DEPENDS ${program} ${include_depends} VERBATIM)
    list(APPEND QEL_DOC_OUTPUTS ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
else()
  message(STATUS "help2man not found: no manual pages")
endif()
# Built with everything, except in sanitizer builds, which are never packaged.
if(QEL_SANITIZE OR QEL_BUILD_FUZZ)
  add_custom_target(qel_docs DEPENDS ${QEL_DOC_OUTPUTS})
else()
  add_custom_target(qel_docs ALL DEPENDS ${QEL_DOC_OUTPUTS})
endif()
add_custom_target(package_files DEPENDS zirizod3 ${QEL_INSTALLED_PROGRAMS} qel_docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file and the ldconfig trigger for the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The trigger replaces the ldconfig calls CPack would put into postinst and
# postrm; ours only tell systemd about the qelgate unit.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The summary comes first, from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "The driver library libzirizod3.so (one export, QelMain, declared in qel/abi.h)\n"
       "that supervisory hosts load to read and write the data tables of SLC-class\n"
       "controllers over DF1 full duplex, with qelhost, a command-line host, and\n"
       "df1sim, a controller simulator.")
include(CPack)

# The package made and unpacked into an empty root, its programs run from there
# (not for sanitizer builds, whose programs need their runtimes).
if(QEL_BUILD_TESTS AND NOT QEL_SANITIZE)
  add_test(NAME packaging.deb_install
           COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/deb_install_test.sh ${PROJECT_BINARY_DIR}
                   ${PROJECT_VERSION} ${CMAKE_LIBRARY_ARCHITECTURE})
  set_tests_properties(packaging.deb_install PROPERTIES TIMEOUT 600)
endif()
