# Install layout. The executables find their codec libraries in lib/ beside their real path
# (/proc/self/exe), so they live together in a private folder and bin/ holds relative symlinks
# to them. That folder is under the library folder rather than libexec: it holds libraries and
# the programs users start, not helpers that other programs run.
include(GNUInstallDirs)

set(QV_INSTALL_APPDIR ${CMAKE_INSTALL_LIBDIR}/quorvendale)
set(QV_INSTALL_CODEC_LIBDIR "" CACHE PATH
  "Folder of the codec libraries' sonames on the target systems (default: where the build found them)")

# Symlinks cannot be written by install() itself, so they are made here and installed as files,
# which keeps them links and puts them in the install manifest.
set(qv_link_stage ${CMAKE_BINARY_DIR}/install-links)
file(REMOVE_RECURSE ${qv_link_stage})
file(MAKE_DIRECTORY ${qv_link_stage}/lib ${qv_link_stage}/bin)

# lib/ points at the sonames, not at the fully versioned files the build found: an update of the
# libraries keeps the soname and replaces the file behind it.
function(qv_install_codec_links)
  foreach(name ${QV_CODEC_LIBRARIES})
    string(TOUPPER ${name} upper)
    set(soname lib${name}.so.${QV_${upper}_MAJOR})
    set(target "")
    if(QV_INSTALL_CODEC_LIBDIR)
      set(target ${QV_INSTALL_CODEC_LIBDIR}/${soname})
    else()
      # The folder searched comes before the resolved one so that a merged /usr keeps its usual
      # spelling.
      get_filename_component(found_dir ${QV_${name}_PATH} DIRECTORY)
      file(REAL_PATH ${QV_${name}_PATH} real)
      get_filename_component(real_dir ${real} DIRECTORY)
      foreach(dir ${found_dir} ${real_dir})
        if(NOT target AND EXISTS ${dir}/${soname})
          set(target ${dir}/${soname})
        endif()
      endforeach()
      if(NOT target)
        message(FATAL_ERROR "No ${soname} beside ${QV_${name}_PATH}; set QV_INSTALL_CODEC_LIBDIR")
      endif()
    endif()
    file(CREATE_LINK ${target} ${qv_link_stage}/lib/${soname} SYMBOLIC)
    install(FILES ${qv_link_stage}/lib/${soname} DESTINATION ${QV_INSTALL_APPDIR}/lib)
  endforeach()
endfunction()

function(qv_install_program program)
  install(TARGETS ${program} RUNTIME DESTINATION ${QV_INSTALL_APPDIR})
  file(RELATIVE_PATH to_app ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/quorvendale)
  file(CREATE_LINK ${to_app}/${program} ${qv_link_stage}/bin/${program} SYMBOLIC)
  install(FILES ${qv_link_stage}/bin/${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

qv_install_codec_links()
qv_install_program(quorvendale-cli)
# Found by bash-completion under the program's name when the command is first completed.
install(FILES ${PROJECT_SOURCE_DIR}/data/quorvendale-cli.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quorvendale-cli)

# The example frame hook modules, for "vhook" options that name them by their installed path.
install(TARGETS qv_hook_grayscale qv_hook_box LIBRARY DESTINATION ${QV_INSTALL_APPDIR}/hooks)

# The menu entry and the icon belong to the window program; without it they would start nothing.
if(TARGET quorvendale)
  qv_install_program(quorvendale)
  install(FILES ${PROJECT_SOURCE_DIR}/data/quorvendale.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/data/quorvendale.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
