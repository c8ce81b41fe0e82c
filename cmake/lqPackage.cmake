# Debian packages of the libraries, made by CPack's DEB generator (make
# package, preset "package": installed under /usr, so that GNUInstallDirs
# puts the libraries in the multiarch folder, lib/<triplet>/).
#
#   liblqfoundation0     liblqFoundation.so.0                   libc6, libstdc++6, libgcc-s1
#   liblqfoundation-dev  headers, .so link, CMake and .pc files  liblqfoundation0 (= version)
#   libvx0               libvx.so.0                             liblqfoundation0 (>= version), ...
#   libvx-dev            headers, .so link, CMake and .pc files  libvx0 (= version),
#                                                               liblqfoundation-dev (= version)
#   python3-lqtoolkit    the Python package lqtoolkit            liblqfoundation0, libvx0
#                        (with LQ_BUILD_PYTHON)                 (>= version), python3 3.X
#
# The runtime packages are named after the SONAME, carry a shlibs file and
# are "Multi-Arch: same" (their files are in the multiarch folder, or the
# same for every architecture); dpkg-shlibdeps works out their dependencies
# on the system's libraries. Every package has the machine-readable
# debian/copyright as /usr/share/doc/<package>/copyright.

set(lq_deb_release 1)
set(lq_deb_version ${PROJECT_VERSION}-${lq_deb_release})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lq)
set(CPACK_PACKAGE_VENDOR "The VxInstancerCheck developers")
set(CPACK_PACKAGE_CONTACT "VxInstancerCheck developers <vx-instancer-check@lists.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description is its own (the first line its summary).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL
    lqFoundationRuntime lqFoundationDevelopment vxRuntime vxDevelopment)
if(TARGET lqPyFoundation)
    list(APPEND CPACK_COMPONENTS_ALL lqtoolkitPython)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${lq_deb_release})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# libvx links liblqFoundation, and the Python modules both, which are
# packaged here and not yet installed where dpkg-shlibdeps looks: their
# dependencies are written out below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/foundation ${PROJECT_BINARY_DIR}/imaging/vx)
set(CPACK_STRIP_FILES ON)

# Every package has its Debian changelog (the release's entry) and, for the
# runtime packages, the loader cache's trigger instead of maintainer scripts
# that call ldconfig (CPack writes those unless the package brings its own;
# with the trigger they have nothing left to do).
set(LQ_DEB_SOURCE lq)
set(LQ_DEB_VERSION ${lq_deb_version})
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
               ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
# gzip -9n: the best compression, and no name or time stamp in the header.
find_program(LQ_GZIP gzip REQUIRED)
execute_process(COMMAND ${LQ_GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/changelog.Debian
                COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${PROJECT_BINARY_DIR}/debian/postinst "#!/bin/sh\nset -e\n")
file(WRITE ${PROJECT_BINARY_DIR}/debian/postrm "#!/bin/sh\nset -e\n")
file(CHMOD ${PROJECT_BINARY_DIR}/debian/postinst ${PROJECT_BINARY_DIR}/debian/postrm
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE)

# CPack writes no Multi-Arch field: a post-build script adds it to the
# packages listed here.
set(CPACK_LQ_MULTI_ARCH_SAME "")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/multiArch.cmake)

# lq_deb_package(<component> <name> <section> <summary> <description> [<depends>])
macro(lq_deb_package component name section summary description)
    string(TOUPPER ${component} lq_upper)
    set(CPACK_DEBIAN_${lq_upper}_PACKAGE_NAME ${name})
    set(CPACK_DEBIAN_${lq_upper}_PACKAGE_SECTION ${section})
    set(CPACK_DEBIAN_${lq_upper}_DESCRIPTION "${summary}\n${description}")
    if(NOT "${ARGN}" STREQUAL "")
        set(CPACK_DEBIAN_${lq_upper}_PACKAGE_DEPENDS "${ARGN}")
    endif()
    if("${section}" STREQUAL "libs")
        set(CPACK_DEBIAN_${lq_upper}_PACKAGE_CONTROL_EXTRA
            ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
            ${PROJECT_BINARY_DIR}/debian/postinst ${PROJECT_BINARY_DIR}/debian/postrm)
        list(APPEND CPACK_LQ_MULTI_ARCH_SAME ${name})
    endif()
    install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
                  ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
endmacro()

set(lq_foundation_about "The foundation library of the rendering toolkit: interned tokens\n(one-word handles compared by identity), diagnostics written as compilers\nwrite theirs, error marks, and lazily created process-wide data.")
set(lq_vx_about "The rendering library of the toolkit: the instancer, which names the\nprimvars it handles itself, and the instancer's token set.")
lq_deb_package(lqFoundationRuntime liblqfoundation${LQ_SOVERSION} libs
    "foundation library of the rendering toolkit"
    "${lq_foundation_about}\n\nThis package holds the shared library.")
lq_deb_package(lqFoundationDevelopment liblqfoundation-dev libdevel
    "foundation library of the rendering toolkit - development files"
    "${lq_foundation_about}\n\nThis package holds the headers, the CMake package lqFoundation and\nthe pkg-config module lqFoundation."
    "liblqfoundation${LQ_SOVERSION} (= ${lq_deb_version})")
lq_deb_package(vxRuntime libvx${LQ_SOVERSION} libs
    "rendering library of the toolkit"
    "${lq_vx_about}\n\nThis package holds the shared library."
    "liblqfoundation${LQ_SOVERSION} (>= ${PROJECT_VERSION})")
lq_deb_package(vxDevelopment libvx-dev libdevel
    "rendering library of the toolkit - development files"
    "${lq_vx_about}\n\nThis package holds the headers, the CMake package vx and the\npkg-config module vx."
    "libvx${LQ_SOVERSION} (= ${lq_deb_version}), liblqfoundation-dev (= ${lq_deb_version})")
if(TARGET lqPyFoundation)
    # Built for one minor version of python3, as Debian's own extension
    # packages are.
    lq_deb_package(lqtoolkitPython python3-lqtoolkit python
        "rendering toolkit - Python 3 bindings"
        "The Python package lqtoolkit: the foundation library's tokens and\ndiagnostics (lqtoolkit.foundation, with a bridge that routes reports into\nthe logging module) and the rendering library's instancer and token set\n(lqtoolkit.vx), with type stubs."
        "liblqfoundation${LQ_SOVERSION} (>= ${PROJECT_VERSION}), libvx${LQ_SOVERSION} (>= ${PROJECT_VERSION}), python3 (>= ${LQ_PYTHON_VERSION}~), python3 (<< ${LQ_PYTHON_NEXT_VERSION})")
endif()

include(CPack)
