# cmake --install: the three programs in bin/ and their manual pages in
# share/man/man1/; CPack makes a Debian package of the same files.
include(GNUInstallDirs)

install(TARGETS vexa vexadump timer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian installs manual pages compressed; gzip -n keeps the package
# reproducible (no name or time stamp in the archive).
set(VEXA_MAN_PAGES vexa.1 vexadump.1 timer.1)
find_program(GZIP_PROGRAM gzip)
foreach(page ${VEXA_MAN_PAGES})
  set(src ${PROJECT_SOURCE_DIR}/man/${page})
  if(GZIP_PROGRAM)
    set(gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -DGZIP=${GZIP_PROGRAM} -DIN=${src} -DOUT=${gz}
              -P ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
      DEPENDS ${src} ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake VERBATIM)
    list(APPEND vexa_man_outputs ${gz})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${src} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
if(vexa_man_outputs)
  add_custom_target(man_pages ALL DEPENDS ${vexa_man_outputs})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pi to many digits, with a digit dump tool and a process timer")
set(CPACK_PACKAGE_DESCRIPTION "vexa computes the decimal digits of pi by binary splitting of the Chudnovsky
or Ramanujan series, within a RAM budget, with numbers larger than RAM kept
on disk, checkpoints, and a split of one computation among processes.
vexadump prints digits at any position of a result file, and timer runs a
program and reports its times and peak memory.")
set(VEXA_PACKAGE_MAINTAINER "vexa maintainers <maintainers@users.noreply.c-seed-832f6ec4.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${VEXA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEXA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION math)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The library versions the programs need come from dpkg-shlibdeps (package
# dpkg-dev) when it is there; without it, the libraries by name.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
include(CPack)
