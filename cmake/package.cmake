# The Debian package (scripts/package.sh): what is installed under /usr and how CPack names and
# describes it. Dependencies are the libraries the executables link (dpkg-shlibdeps) plus ffmpeg,
# which is started at run time and therefore invisible to dpkg-shlibdeps.
configure_file(${PROJECT_SOURCE_DIR}/packaging/com.voxtrell.desktop.metainfo.xml
               ${PROJECT_BINARY_DIR}/packaging/com.voxtrell.desktop.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/com.voxtrell.desktop.metainfo.xml DESTINATION share/metainfo)
# Under /usr the executable's directory is not for data: shipped engines, models and ffmpeg go
# below lib/voxtrell/resources (see the resource directory rule in backend/core/app_base.cpp).
install(DIRECTORY DESTINATION lib/voxtrell/resources)
# The engines scripts/package.sh --engine built, staged in the folder VOXTRELL_PACKAGE_ENGINE names
# when CPack installs: engine/cpu, engine/gpu (Vulkan) and whisper.cpp's LICENSE.
install(CODE [[
  if(DEFINED ENV{VOXTRELL_PACKAGE_ENGINE} AND IS_DIRECTORY "$ENV{VOXTRELL_PACKAGE_ENGINE}")
    file(INSTALL "$ENV{VOXTRELL_PACKAGE_ENGINE}/" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/voxtrell/resources/engine"
         USE_SOURCE_PERMISSIONS)
  endif()
]])
# Users of the package build the engine with it too (the page's "No engine found" steps name it).
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/build-engine.sh DESTINATION share/voxtrell)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME voxtrell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Voxtrell)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local, offline transcription of audio and video files")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Local, offline transcription of audio and video files\n Voxtrell converts media files with ffmpeg and transcribes them with\n whisper.cpp's whisper-cli into text, SRT and WebVTT, in a window or from\n the command line (voxtrell transcribe). No audio leaves the machine.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Voxtrell maintainers <maintainers@voxtrell.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
