# The Debian package: `cpack -G DEB` in the build directory (after a build) makes
# quon-indexer_VERSION_ARCH.deb. What `cmake --install` copies goes under /usr; what only a system
# package has (the systemd units, the file under /etc, the Debian copyright and changelog) is added to
# the staging tree by packaging/stage.cmake, so an install into a user's prefix never writes /lib or /etc.

set(quon_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(quon_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/quon-indexer)

# Installed everywhere: the helper the units run after the supervisor, and the documentation.
install(PROGRAMS ${quon_pkg}/start-services DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quon-indexer)
# A cluster node's processes for the supervisor (docs/cluster.md).
install(PROGRAMS ${quon_pkg}/cluster/define ${quon_pkg}/cluster/node-server ${quon_pkg}/cluster/node-replicate-server
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quon-indexer/cluster)
install(FILES README.md docs/service.md docs/methods.md docs/query-language.md docs/schema.md
              docs/durability.md docs/architecture.md docs/cluster.md
        DESTINATION ${quon_docdir})
foreach(app quon_indexer_ctl quon_indexer_server quon_indexer_ui quon_proc)
  install(FILES apps/${app}/README.md DESTINATION ${quon_docdir} RENAME ${app}.md)
endforeach()

string(TIMESTAMP QUON_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${quon_pkg}/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quon-indexer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quon Indexer developers")
set(CPACK_PACKAGE_CONTACT "Quon Indexer developers <developers@quon-indexer.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "full-text search service with supervisor and admin web UI")
set(CPACK_PACKAGE_DESCRIPTION
    "Quon Indexer is a full-text search service built on Xapian: the search server\n\
quon_indexer_server (JSON-RPC on a Unix socket, embedded storage), the process\n\
supervisor quon_proc, the admin web UI quon_indexer_ui, the command-line client\n\
quon_indexer and the bulk tool quon_indexer_ctl. The systemd unit runs them as\n\
the system user quon-indexer with data under /var/lib/quon-indexer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts create and remove the system user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# URL transports load libcurl at run time.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libcurl4)
# A cluster node serves and copies its index with xapian-tcpsrv and xapian-replicate.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS xapian-tools)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${quon_pkg}/debian/postinst ${quon_pkg}/debian/prerm
                                       ${quon_pkg}/debian/postrm ${quon_pkg}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Read by stage.cmake.
set(CPACK_QUON_PACKAGING_DIR ${quon_pkg})
set(CPACK_QUON_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
set(CPACK_PRE_BUILD_SCRIPTS ${quon_pkg}/stage.cmake)
include(CPack)
