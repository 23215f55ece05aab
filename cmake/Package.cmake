# Manual pages from the programs' own --help, and the Debian package (cpack -G DEB).
find_program(QV_HELP2MAN help2man)
set(qv_man_dir ${CMAKE_BINARY_DIR}/man)
set(qv_man_pages)

# help2man runs the program it describes, so the page follows the help text of this very build.
function(qv_manual_page program summary commands see_also)
  set(page ${qv_man_dir}/${program}.1)
  set(include ${qv_man_dir}/${program}.h2m)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${qv_man_dir}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DOUT=${include}
      "-DCOMMANDS=${commands}" "-DSEE_ALSO=${see_also}"
      -P ${PROJECT_SOURCE_DIR}/cmake/ManCommands.cmake
    COMMAND ${QV_HELP2MAN} --no-info --no-discard-stderr --name=${summary}
      --version-string=${PROJECT_VERSION} --include=${include} --output=${page}
      $<TARGET_FILE:${program}>
    # -n keeps the build date out of the archive, so the package is the same from the same tree.
    COMMAND gzip -9nf ${page}
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/ManCommands.cmake
    COMMENT "Manual page of ${program}"
    VERBATIM)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(qv_man_pages ${qv_man_pages} ${page}.gz PARENT_SCOPE)
endfunction()

if(QV_HELP2MAN)
  qv_manual_page(quorvendale-cli "convert phone videos from the command line" "convert;probe"
    "quorvendale(1)")
  if(TARGET quorvendale)
    qv_manual_page(quorvendale "convert phone videos" "" "quorvendale-cli(1)")
  endif()
  add_custom_target(qv-man ALL DEPENDS ${qv_man_pages})
else()
  message(STATUS "help2man not found: no manual pages")
endif()

set(CPACK_PACKAGE_NAME quorvendale)
set(CPACK_PACKAGE_VENDOR "Quorvendale")
set(CPACK_PACKAGE_CONTACT "Quorvendale developers <developers@quorvendale.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "media converter for phone videos")
set(CPACK_PACKAGE_DESCRIPTION
  "Quorvendale converts the .3gp clips phones record (H.263, MPEG-4, H.264 video; AMR-NB and AAC\n\
sound) into AVI, MP4, MKV or MP3 files, from a window or from the command line (quorvendale-cli).")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quorvendale.org/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The codec libraries are opened at run time, so no tool can find them in the programs: their
# runtime packages are named here, by the sonames lib/ points at (Debian names them after the
# soname's version). The rest (C++ runtime, Qt) comes from dpkg-shlibdeps.
set(qv_codec_packages)
foreach(name ${QV_CODEC_LIBRARIES})
  string(TOUPPER ${name} upper)
  list(APPEND qv_codec_packages lib${name}${QV_${upper}_MAJOR})
endforeach()
list(JOIN qv_codec_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
find_program(QV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found: the package declares the codec libraries only")
endif()
# CPack's own Installed-Size counts what links point at (the codec libraries behind lib/).
find_program(QV_DPKG_DEB dpkg-deb)
if(QV_DPKG_DEB)
  set(CPACK_QV_DPKG_DEB ${QV_DPKG_DEB})
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebInstalledSize.cmake)
else()
  message(STATUS "dpkg-deb not found: the package's Installed-Size counts the codec libraries")
endif()
include(CPack)
