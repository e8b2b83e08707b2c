# The Debian package (scripts/package runs cpack -G DEB on a Release tree). It holds
# what `cmake --install` puts in place: the program, the desktop entry, the icons, the
# AppStream metainfo, and the copyright and changelog under /usr/share/doc.
# dpkg-shlibdeps finds the libraries it depends on.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel-monitor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vantrel")
set(CPACK_PACKAGE_CONTACT "Vantrel <${VANTREL_FEEDBACK_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "status-area monitor of claude command-line processes")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # vantrel-monitor_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vantrel <${VANTREL_FEEDBACK_EMAIL}>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vantrel.dev")
# The extended description; CPack puts the summary above it and indents each line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vantrel Monitor finds the claude command-line processes of the user every two
seconds, shows in the status area whether each is idle, running or done, tells
by a desktop notification when one finishes (a click brings its terminal
forward), and mirrors the instances for the paired phone companion.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ps and kill for Quit Instance and the pipeline listing; shlibdeps adds the libraries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
# The menu's emoji would be empty boxes without a colour emoji font; Feedback opens
# the mail program through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, xdg-utils")
# Alert targets beyond ntfy (Telegram, Pushover, Gotify, Matrix, e-mail, …) go through Apprise.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "apprise")

include(CPack)
