# Run by CPack once the files are staged, before the package is made: puts
# packaging/shlibs.local where dpkg-shlibdeps looks for local overrides, in
# the staging folder's debian/, which CPack removes before packing.
file(COPY ${CPACK_TALVIRUNE_SHLIBS_LOCAL} DESTINATION ${CPACK_TEMPORARY_DIRECTORY}/debian)
