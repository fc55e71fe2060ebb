# Run by CPack after the install into its staging tree, before the package is made: adds what only
# the system package has and gives the tree the form Debian's policy asks (compressed manual pages
# and changelog, the copyright file beside the docs).
set(root ${CPACK_TEMPORARY_DIRECTORY})
set(pkg ${CPACK_QUON_PACKAGING_DIR})
set(docdir ${root}/usr/share/doc/quon-indexer)

file(COPY ${pkg}/systemd/quon-indexer.service DESTINATION ${root}/lib/systemd/system
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY ${pkg}/systemd/user/quon-indexer.service DESTINATION ${root}/usr/lib/systemd/user
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY ${pkg}/environment DESTINATION ${root}/etc/quon-indexer
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY ${pkg}/debian/copyright DESTINATION ${docdir}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY ${CPACK_QUON_CHANGELOG} DESTINATION ${docdir}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# gzip -9n: no name or time stamp inside, so the same tree packs to the same bytes.
file(GLOB pages ${root}/usr/share/man/man1/*.1)
foreach(f ${pages} ${docdir}/changelog)
  execute_process(COMMAND gzip -9nf ${f} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${f} failed")
  endif()
endforeach()
