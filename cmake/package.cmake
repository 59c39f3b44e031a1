# Installation (cmake --install) and the Debian package (cpack -G DEB): the sender, the tools
# beside it and the viewer page.
install(TARGETS pelmor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS pelmor-relay pelmor-directory RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/web/viewer.html ${PROJECT_SOURCE_DIR}/web/viewer.js
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pelmor/web)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME pelmor)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Live synthetic video for web browsers over WebTransport, with a relay uplink")
set(CPACK_PACKAGE_CONTACT "pelmor developers <pelmor@localhost>")
set(CPACK_PACKAGE_INSTALL_DIRECTORY pelmor)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The runtime libraries' packages, as dpkg-shlibdeps finds them from the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
