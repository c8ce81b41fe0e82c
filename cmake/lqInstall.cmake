# Install rules of the toolkit's libraries. Each library is installed with
# its version symlinks and public headers, as a CMake config package with a
# version file and as a pkg-config module, both named after the target. Every
# installed path is relative to the installed files themselves, so that an
# installed tree can be moved.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers go into a folder of the project's own, include/lq/ (so
# include/lq/foundation/token.h), which the CMake targets and pkg-config
# modules add to their users' include path: "foundation/token.h" is included
# as in the source tree, and include/ holds no names that other packages
# may use.
set(LQ_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/lq)

# lq_install_library(<target> NAMESPACE <ns> STATIC_DEFINE <macro>)
# Installs <target> as package <target>, whose imported target is
# <ns><EXPORT_NAME>; <macro> is what its users define where it is a static
# archive. Next to the target's CMakeLists, <target>Config.cmake.in
# is the config template and <target>.pc.in the pkg-config template. The
# shared library itself is component <target>Runtime; the headers, the
# link-time symlink, a static archive and the package files are component
# <target>Development (the Debian packages split them so).
function(lq_install_library target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAMESPACE;STATIC_DEFINE" "")
    set(cmakeDir ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
    set(pkgConfigDir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
    set(runtime COMPONENT ${target}Runtime)
    set(development COMPONENT ${target}Development)

    # INCLUDES gives the imported target its include directory for
    # consumers whose CMake predates file sets (3.23).
    install(TARGETS ${target} EXPORT ${target}Targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ${runtime}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} ${runtime}
            NAMELINK_COMPONENT ${target}Development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} ${development}
        FILE_SET HEADERS DESTINATION ${LQ_INSTALL_INCLUDEDIR} ${development}
        INCLUDES DESTINATION ${LQ_INSTALL_INCLUDEDIR})
    install(EXPORT ${target}Targets NAMESPACE ${arg_NAMESPACE} DESTINATION ${cmakeDir}
            ${development})

    configure_package_config_file(
        ${CMAKE_CURRENT_SOURCE_DIR}/${target}Config.cmake.in
        ${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake
        INSTALL_DESTINATION ${cmakeDir})
    # Before 1.0 a minor version may break the interface: a request for 0.1
    # accepts 0.1.x only.
    write_basic_package_version_file(
        ${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake
        VERSION ${PROJECT_VERSION}
        COMPATIBILITY SameMinorVersion)
    install(FILES
            ${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake
            ${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake
        DESTINATION ${cmakeDir} ${development})

    # The .pc file finds the prefix from its own folder (${pcfiledir}),
    # unless the install directories are absolute.
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
        set(LQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
        set(LQ_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
    else()
        file(RELATIVE_PATH up "/${pkgConfigDir}" "/")
        string(REGEX REPLACE "/$" "" up "${up}")
        set(LQ_PC_PREFIX "\${pcfiledir}/${up}")
        set(LQ_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    endif()
    # includedir is the folder that users add, include/lq.
    if(IS_ABSOLUTE "${LQ_INSTALL_INCLUDEDIR}")
        set(LQ_PC_INCLUDEDIR "${LQ_INSTALL_INCLUDEDIR}")
    else()
        set(LQ_PC_INCLUDEDIR "\${prefix}/${LQ_INSTALL_INCLUDEDIR}")
    endif()
    # A static archive's users compile with its macro and link what it
    # links (Libs.private).
    set(LQ_PC_CFLAGS "")
    set(LQ_PC_LIBS_PRIVATE "")
    if(LQ_LIBRARY_TYPE STREQUAL "STATIC")
        set(LQ_PC_CFLAGS " -D${arg_STATIC_DEFINE}")
        set(LQ_PC_LIBS_PRIVATE "${CMAKE_THREAD_LIBS_INIT}")
    endif()
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${target}.pc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc DESTINATION ${pkgConfigDir}
            ${development})
endfunction()
