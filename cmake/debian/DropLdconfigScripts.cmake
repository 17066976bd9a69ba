# Run by CPack after it has built the packages (CPACK_POST_BUILD_SCRIPTS). CPack gives the
# package of a library in /usr/lib postinst and postrm scripts that call ldconfig; the package's
# ldconfig trigger (triggers: activate-noawait ldconfig) does that job, as in Debian's own library
# packages, and lintian warns of the scripts (maintscript-calls-ldconfig). So the runtime package
# is rebuilt here without them, its files and the rest of its control data unchanged.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^${CPACK_TAVLEX_RUNTIME_PACKAGE}_.*\\.deb$")
    continue()
  endif()
  set(dir "${deb}.unpacked")
  file(REMOVE_RECURSE "${dir}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${dir}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${dir}/DEBIAN/postinst" "${dir}/DEBIAN/postrm")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${dir}" "${deb}" OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${dir}")
endforeach()
