# The Debian package: `cpack -G DEB` in a Release build (`make deb`). CPack
# installs into its staging directory with DESTDIR and a /usr prefix, so the
# install rules see the prefix the package has on the user's machine (the
# unit then names /usr/bin/pellux-app and goes to /usr/lib/systemd/user).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellux)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Pellux developers")
set(CPACK_PACKAGE_CONTACT "Pellux developers <pellux@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Claude Code and Codex usage on the status line and a display board")
set(CPACK_PACKAGE_DESCRIPTION
    "Pellux shows how full each Claude Code and Codex rate-limit window is,
when it resets, how fast it fills and when it will run out, and what each
session and day costs. It shows this on Claude Code's status line (pellux),
on a small USB or Wi-Fi display board fed by a background engine with a
control panel in the browser (pellux-app, run as a systemd user service),
and on a virtual display for people without the board (pellux-display).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Pellux developers <pellux@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/pellux")
# The library dependencies come from dpkg-shlibdeps, never by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Alerts are shown with notify-send; `pellux-app --open` starts xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnotify-bin, xdg-utils")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# Debian's own files (copyright, changelog) and gzipped manual pages are
# added to the staging tree only, so that `make install` stays plain.
set(PELLUX_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/dist/debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/PelluxDebianFiles.cmake.in
               ${PROJECT_BINARY_DIR}/PelluxDebianFiles.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/PelluxDebianFiles.cmake)

include(CPack)
