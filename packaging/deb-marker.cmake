# Run by CPack while it stages the Debian package (not by `cmake --install`):
# the marker beside the program tells the manager that the package manager
# installed it and updates it, so it offers no self-update.
file(WRITE "$ENV{DESTDIR}${CPACK_PACKAGING_INSTALL_PREFIX}/lib/korvel-manager/korvel-manager.packaged"
     "Installed by the Debian package korvel-manager; update it with the package manager.\n")
