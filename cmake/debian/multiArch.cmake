# A CPack post-build script (CPACK_POST_BUILD_SCRIPTS): CPack's DEB generator
# writes no Multi-Arch field, so each package named in CPACK_LQ_MULTI_ARCH_SAME
# is unpacked, given "Multi-Arch: same" in its control file and packed again,
# owned by root as CPack packs it.
find_program(LQ_DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    execute_process(COMMAND ${LQ_DPKG_DEB} --field "${deb}" Package
                    OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(NOT name IN_LIST CPACK_LQ_MULTI_ARCH_SAME)
        continue()
    endif()
    set(tree "${deb}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND ${LQ_DPKG_DEB} --raw-extract "${deb}" "${tree}"
                    COMMAND_ERROR_IS_FATAL ANY)
    # The field goes at the end of the paragraph, before CPack's blank line.
    file(READ "${tree}/DEBIAN/control" control)
    if(NOT control MATCHES "\nMulti-Arch:")
        string(REGEX REPLACE "\n+$" "\nMulti-Arch: same\n" control "${control}")
        file(WRITE "${tree}/DEBIAN/control" "${control}")
    endif()
    execute_process(COMMAND ${LQ_DPKG_DEB} --root-owner-group -Zgzip --build "${tree}" "${deb}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
endforeach()
