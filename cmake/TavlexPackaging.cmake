# Debian packages built by CPack (cpack -G DEB, or the target `package`), split as a Debian
# maintainer would split them, one package per install component:
#   Runtime     -> libtavlex3      the shared library and its SONAME link
#   Development -> libtavlex-dev   headers, the unversioned link, CMake package, tavlex.pc, examples
#   Tools       -> tavlex-tools    tavlex, tavlex-sim and their manual pages
#   Python      -> python3-tavlex  the Python module, where it is built
#   Ros2        -> tavlex-ros2     the ROS 2 bridge module of `tavlex ros2`, where Cyclone DDS is
#                                  found; the only package that needs the DDS runtime
# The version is the one in VERSION; cmake/debian/changelog must start with the same one.
# Configure with CMAKE_INSTALL_PREFIX=/usr (the `package` preset does) so the library lands
# in the multiarch directory on the system's default search path.

set(TAVLEX_DEBIAN_DIR "${CMAKE_CURRENT_LIST_DIR}/debian")
file(STRINGS "${TAVLEX_DEBIAN_DIR}/changelog" _tavlex_changelog_top LIMIT_COUNT 1)
if(NOT _tavlex_changelog_top MATCHES "^tavlex \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog starts with '${_tavlex_changelog_top}': its first entry must be "
                      "version ${PROJECT_VERSION}, the one in VERSION")
endif()

set(TAVLEX_DEB_MAINTAINER "Tavlex maintainers <maintainers@tavlex.example>"
    CACHE STRING "Maintainer field of the Debian packages")

# Every package carries the changelog (compressed as Debian does: gzip -9n, no timestamp) and
# the copyright file in /usr/share/doc/PACKAGE/.
find_program(TAVLEX_GZIP gzip REQUIRED)
set(_tavlex_changelog_gz "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz")
add_custom_command(OUTPUT "${_tavlex_changelog_gz}"
                   COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/debian"
                   COMMAND sh -c "'${TAVLEX_GZIP}' -9nc '${TAVLEX_DEBIAN_DIR}/changelog' > '${_tavlex_changelog_gz}'"
                   DEPENDS "${TAVLEX_DEBIAN_DIR}/changelog" VERBATIM)
add_custom_target(tavlex_changelog ALL DEPENDS "${_tavlex_changelog_gz}")

set(_tavlex_deb_components Runtime Development)
if(TARGET tavlex OR TARGET tavlex-sim)
  list(APPEND _tavlex_deb_components Tools)
endif()
get_cmake_property(_tavlex_install_components COMPONENTS)
if("Python" IN_LIST _tavlex_install_components)
  list(APPEND _tavlex_deb_components Python)
  math(EXPR _tavlex_python_next_minor "${Python3_VERSION_MINOR} + 1")
endif()
if("Ros2" IN_LIST _tavlex_install_components AND "Tools" IN_LIST _tavlex_deb_components)
  list(APPEND _tavlex_deb_components Ros2)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtavlex3)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtavlex-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavlex-tools)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tavlex)
set(CPACK_DEBIAN_ROS2_PACKAGE_NAME tavlex-ros2)
foreach(component IN LISTS _tavlex_deb_components)
  string(TOUPPER "${component}" _upper)
  set(_doc "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_upper}_PACKAGE_NAME}")
  install(FILES "${_tavlex_changelog_gz}" "${TAVLEX_DEBIAN_DIR}/copyright" DESTINATION "${_doc}"
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavlex)
set(CPACK_PACKAGE_VENDOR "Tavlex")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TAVLEX_DEB_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${_tavlex_deb_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVLEX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools link the library of the package beside them; dpkg-shlibdeps finds it there.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_CURRENT_BINARY_DIR}")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file (libTavlexLibShared 3 libtavlex3 (>= 3.0.0)) for the packages that link it,
# and the ldconfig trigger instead of maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
configure_file("${TAVLEX_DEBIAN_DIR}/libtavlex3.triggers" "${CMAKE_CURRENT_BINARY_DIR}/debian/libtavlex3/triggers" COPYONLY)
# A symbols file, so that a package built against libtavlex3 depends on the release that
# brought the newest symbol it uses rather than on this one; made from the built library and
# the checked-in list of what it exports.
set(_tavlex_symbols_file "${CMAKE_CURRENT_BINARY_DIR}/debian/libtavlex3/symbols")
add_custom_command(OUTPUT "${_tavlex_symbols_file}"
                   COMMAND "${TAVLEX_DEBIAN_DIR}/make-symbols-file" $<TARGET_FILE:TavlexLibShared>
                           "${PROJECT_SOURCE_DIR}/abi/libTavlexLibShared.symbols" libtavlex3 libtavlex-dev
                           "${_tavlex_symbols_file}"
                   DEPENDS TavlexLibShared "${PROJECT_SOURCE_DIR}/abi/libTavlexLibShared.symbols"
                           "${TAVLEX_DEBIAN_DIR}/make-symbols-file" VERBATIM)
add_custom_target(tavlex_debian_symbols ALL DEPENDS "${_tavlex_symbols_file}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_BINARY_DIR}/debian/libtavlex3/triggers"
                                               "${_tavlex_symbols_file}")
# CPack adds ldconfig maintainer scripts of its own; the trigger does their work, so they go.
set(CPACK_TAVLEX_RUNTIME_PACKAGE libtavlex3)
set(CPACK_POST_BUILD_SCRIPTS "${TAVLEX_DEBIAN_DIR}/DropLdconfigScripts.cmake")
# The package name and the library's SONAME differ on purpose; the override says why.
install(FILES "${TAVLEX_DEBIAN_DIR}/libtavlex3.lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
        RENAME libtavlex3 COMPONENT Runtime EXCLUDE_FROM_ALL)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"client library of a real-time motion-capture streaming protocol
Tavlex receives frames of motion-capture data (marker sets, rigid bodies,
skeletons, labeled markers, force plates, devices) from a tracking server over
IPv4 UDP, by multicast or unicast, asks for descriptions of the tracked assets,
sends text commands and finds servers by broadcast.
.
This package holds the shared library, libTavlexLibShared.so.3.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"client library of a real-time motion-capture streaming protocol (development)
Tavlex receives frames of motion-capture data from a tracking server over IPv4
UDP, by multicast or unicast.
.
This package holds the C and C++ headers, the CMake package
(find_package(TavlexLib 3 CONFIG)), the pkg-config file tavlex.pc and
examples in C and C++ with a README on building them.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"command-line tool and simulated server of the Tavlex protocol
tavlex streams frames from a Tavlex motion-capture server as text, JSON or
CSV, prints the server's asset descriptions, sends text commands, discovers
servers, and runs a simulated server with a live demo. tavlex-sim is the
simulated server on its own, with switches for faults.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DEPENDS Runtime)
# The module is built for one interpreter version (its file name says which) and uses NumPy's
# C interface: like dh_numpy3, depend on the NumPy ABI it was built against and the first NumPy
# of its API version (from Debian's /usr/share/numpy3/versions).
set(_tavlex_numpy_depends "python3-numpy")
if(EXISTS /usr/share/numpy3/versions)
  file(STRINGS /usr/share/numpy3/versions _tavlex_numpy_abi REGEX "^abi ")
  file(STRINGS /usr/share/numpy3/versions _tavlex_numpy_min REGEX "^api-min-version ")
  string(REGEX REPLACE "^abi +" "" _tavlex_numpy_abi "${_tavlex_numpy_abi}")
  string(REGEX REPLACE "^api-min-version +" "" _tavlex_numpy_min "${_tavlex_numpy_min}")
  if(_tavlex_numpy_abi AND _tavlex_numpy_min)
    set(_tavlex_numpy_depends "python3-numpy (>= ${_tavlex_numpy_min}), python3-numpy-abi${_tavlex_numpy_abi}")
  endif()
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${_tavlex_python_next_minor}), ${_tavlex_numpy_depends}")
# matplotlib for the plot examples, pandas for Recording.to_pandas
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-matplotlib, python3-pandas")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"Python 3 module of the Tavlex motion-capture streaming client
Tavlex receives frames of motion-capture data from a tracking server over IPv4
UDP, by multicast or unicast.
.
This package holds the Python 3 package tavlex (live frames, recordings read
into NumPy arrays, asyncio), its type stub, and three examples under
/usr/share/doc/tavlex/examples/python.")

set(CPACK_DEBIAN_ROS2_PACKAGE_SECTION science)
# The tool that loads the module; the DDS runtime comes from shlibdeps (libddsc).
set(CPACK_COMPONENT_ROS2_DEPENDS Tools)
set(CPACK_COMPONENT_ROS2_DESCRIPTION
"ROS 2 bridge of the Tavlex motion-capture streaming client
tavlex ros2 publishes the frames of a Tavlex motion-capture server as ROS 2
topics over DDS (Eclipse Cyclone DDS), with ROS 2's own message types, topic
names and QoS, so that ROS 2 nodes, rviz and tf2 read them with nothing to
install on the ROS side: a pose per rigid body, /tf, /tf_static for the force
plates, mocap4r2 rigid bodies and markers, and the stream's health on
/diagnostics. Stamps are the time of capture; Y-up data is turned into ROS's
Z-up world.
.
This package holds the bridge module that tavlex ros2 loads.")

include(CPack)
