# Debian's build flags for a package build, taken from dpkg-buildflags by the configure step
# itself, so that `cmake --preset package` builds what Debian would build (optimised, hardened)
# without the caller exporting anything first. Included before project(): the *_INIT variables
# seed CMAKE_<LANG>_FLAGS and the linker flags on the first configure. Flags already given in
# the environment (CFLAGS, CXXFLAGS, LDFLAGS, as dpkg-buildpackage exports them) are used as
# they are and not added twice. DEB_BUILD_MAINT_OPTIONS, when set, chooses the hardening; else
# hardening=+all.
option(TAVLEX_DPKG_BUILDFLAGS "Take the compiler and linker flags from dpkg-buildflags" OFF)
if(TAVLEX_DPKG_BUILDFLAGS)
  find_program(TAVLEX_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)
  if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
    set(_tavlex_maint "$ENV{DEB_BUILD_MAINT_OPTIONS}")
  else()
    set(_tavlex_maint "hardening=+all")
  endif()
  function(_tavlex_buildflag name out)
    # From the source tree, so that the reproducible-build path map names it.
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DEB_BUILD_MAINT_OPTIONS=${_tavlex_maint}"
                            "${TAVLEX_DPKG_BUILDFLAGS_PROGRAM}" --get ${name}
                    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${out} "${value}" PARENT_SCOPE)
  endfunction()
  _tavlex_buildflag(CPPFLAGS _tavlex_cppflags)
  if(NOT DEFINED ENV{CFLAGS})
    _tavlex_buildflag(CFLAGS _tavlex_cflags)
    set(CMAKE_C_FLAGS_INIT "${_tavlex_cflags} ${_tavlex_cppflags}")
  endif()
  if(NOT DEFINED ENV{CXXFLAGS})
    _tavlex_buildflag(CXXFLAGS _tavlex_cxxflags)
    set(CMAKE_CXX_FLAGS_INIT "${_tavlex_cxxflags} ${_tavlex_cppflags}")
  endif()
  if(NOT DEFINED ENV{LDFLAGS})
    _tavlex_buildflag(LDFLAGS _tavlex_ldflags)
    set(CMAKE_EXE_LINKER_FLAGS_INIT "${_tavlex_ldflags}")
    set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_tavlex_ldflags}")
    set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_tavlex_ldflags}")
  endif()
endif()
