# What an installation holds beside the programs, and the Debian package made of it by CPack.
# dpkg-shlibdeps computes the package's dependencies from the installed binaries.

set(_linux ${PROJECT_SOURCE_DIR}/packaging/linux)
set(_out ${PROJECT_BINARY_DIR}/packaging)
set(WELMO_MAINTAINER "${WELMO_AUTHOR_NAME} <${WELMO_AUTHOR_EMAIL}>")
# SOURCE_DATE_EPOCH, when set, fixes these dates (reproducible builds).
string(TIMESTAMP WELMO_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP WELMO_RELEASE_YEAR "%Y" UTC)
string(TIMESTAMP WELMO_RELEASE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)

if(UNIX AND NOT APPLE)
  find_program(WELMO_FFMPEG ffmpeg REQUIRED)
  find_program(WELMO_GZIP gzip REQUIRED)

  # The launcher entry, and the icon in the hicolor sizes, scaled from the 256-pixel one, which
  # goes as it is.
  install(FILES ${_linux}/welmo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  set(_icon ${PROJECT_SOURCE_DIR}/src/welmo/assets/appicon.png)
  set(_icons)
  install(FILES ${_icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME welmo.png)
  foreach(_size 16 22 24 32 48 64 128)
    set(_png ${_out}/icons/${_size}x${_size}/welmo.png)
    add_custom_command(OUTPUT ${_png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}/icons/${_size}x${_size}
      COMMAND ${WELMO_FFMPEG} -v error -y -i ${_icon} -vf scale=${_size}:${_size}:flags=lanczos -frames:v 1 ${_png}
      DEPENDS ${_icon} VERBATIM)
    list(APPEND _icons ${_png})
    install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/scripts/icon/appicon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME welmo.svg)

  # Manual pages and the package's changelog, compressed as Debian wants them.
  set(_compressed)
  foreach(_page welmo.1 welmo-cli.1)
    configure_file(${_linux}/${_page} ${_out}/${_page} @ONLY)
    add_custom_command(OUTPUT ${_out}/${_page}.gz
      COMMAND ${WELMO_GZIP} -9nf -k ${_out}/${_page}
      DEPENDS ${_out}/${_page} VERBATIM)
    list(APPEND _compressed ${_out}/${_page}.gz)
    install(FILES ${_out}/${_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${WELMO_MAINTAINER}")
  configure_file(${_linux}/changelog.in ${_out}/changelog @ONLY)
  add_custom_command(OUTPUT ${_out}/changelog.gz
    COMMAND ${WELMO_GZIP} -9nf -k ${_out}/changelog
    DEPENDS ${_out}/changelog VERBATIM)
  list(APPEND _compressed ${_out}/changelog.gz)
  configure_file(${_linux}/copyright.in ${_out}/copyright @ONLY)
  install(FILES ${_out}/changelog.gz ${_out}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/welmo)
  add_custom_target(welmo_packaging_files ALL DEPENDS ${_icons} ${_compressed})

  # Completion of welmo-cli's commands, options, their values and files by extension.
  install(FILES ${_linux}/completion/welmo-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME welmo-cli)
  install(FILES ${_linux}/completion/_welmo-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES ${_linux}/completion/welmo-cli.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

  # The software centres' entry.
  configure_file(${_linux}/org.example.Welmo.metainfo.xml.in ${_out}/org.example.Welmo.metainfo.xml @ONLY)
  install(FILES ${_out}/org.example.Welmo.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME welmo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${WELMO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cast videos with subtitles to a Cast receiver")
set(CPACK_PACKAGE_DESCRIPTION "Welmo casts a video file from this computer, with subtitles, to a Cast
receiver (a TV stick or a smart TV) on the local network. It converts what
the receiver cannot play, serves the movie and its subtitles over HTTP,
and controls playback from its window, the keyboard and the desktop's
media controls. welmo-cli does the same from a terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The preview's media back end is loaded at run time, so no library names it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "libqt5multimedia5-plugins, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-libav")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
