# Runs one consumer test. With INSTALL_FROM, first installs that build of
# this project into a fresh PREFIX. With BUILD_FROM instead, configures this
# project's source tree in a fresh BUILD_DIR as a package manager would
# (BUILD_ARGS, with the consumers' tools and flags), builds it and installs
# it into PREFIX. Either way, the installed include/ must hold the folder lq/
# alone. With DECOY, then copies the installed tree there as a decoy
# (below); with MOVE_TO, then moves the installed tree there. With
# SOURCE_DIR, configures and builds that consumer project in a fresh
# BINARY_DIR and runs its PROGRAMS: each must exit 0, print "consumer OK" and
# post the warning "consumer 1" through the foundation. Each of MUST_NOT_LINK
# must fail to build, with an error that matches LINK_ERROR_<target> or
# LINK_ERROR. A consumer project may add to these lists and set those
# regexes in consumerTargets.cmake in its build folder.
#
# A consumer finds only what its test installed or built, whatever the
# user's environment says: pkg-config searches PKG_CONFIG_PATH as the test
# gives it (none if it gives none) before the system's folders, and the
# loader's LD_LIBRARY_PATH loses every folder that holds either library (a
# toolchain's own folders stay). The CMake packages need nothing here: each
# test names its install by CMAKE_PREFIX_PATH or vx_DIR, which CMake
# searches before the environment's CMAKE_PREFIX_PATH, and vx's package
# takes the foundation beside it first.
#
# The consumers are built as the libraries were: with the same generator,
# compiler, toolchain file and flags (FORWARD, a list of -D<variable>=<value>
# arguments) and in the same configuration (CONFIG), so that a consumer and
# the libraries agree on the standard library and its ABI.
#
# Run as: cmake -DINSTALL_FROM=<build> -DPREFIX=<dir> [-DDECOY=<dir>] [-DMOVE_TO=<dir>]
#   [-DBUILD_FROM=<source tree> -DBUILD_DIR=<dir> "-DBUILD_ARGS=<arg>;..."]
#   -DCONFIG=<config> -DSOURCE_DIR=<project> -DBINARY_DIR=<dir>
#   -DGENERATOR=<generator> -DMAKE_PROGRAM=<tool> -DCXX_COMPILER=<compiler>
#   [-DTOOLCHAIN_FILE=<file>] ["-DFORWARD=<arg>;..."] ["-DCONFIGURE_ARGS=<arg>;..."]
#   [-DPKG_CONFIG_PATH=<dir>:...]
#   "-DPROGRAMS=<name>;..." ["-DMUST_NOT_LINK=<target>;..." -DLINK_ERROR=<regex>]
#   -P runConsumer.cmake
cmake_minimum_required(VERSION 3.25)

# Runs a command; on failure, stops with its output.
function(lq_run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc
                    OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT rc EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "${command}\nfailed (${rc}):\n${output}")
    endif()
endfunction()

if(DEFINED PKG_CONFIG_PATH)
    set(ENV{PKG_CONFIG_PATH} "${PKG_CONFIG_PATH}")
else()
    unset(ENV{PKG_CONFIG_PATH})
endif()
if(DEFINED ENV{LD_LIBRARY_PATH})
    string(REPLACE ":" ";" folders "$ENV{LD_LIBRARY_PATH}")
    set(kept "")
    foreach(folder IN LISTS folders)
        file(GLOB ours "${folder}/liblqFoundation.*" "${folder}/libvx.*")
        if(NOT ours)
            list(APPEND kept "${folder}")
        endif()
    endforeach()
    list(JOIN kept ":" kept)
    set(ENV{LD_LIBRARY_PATH} "${kept}")
endif()

# A multi-config generator puts each configuration's programs in a folder
# of its own and builds the one it is asked for.
set(config_args)
set(program_dir)
if(CONFIG)
    set(config_args --config "${CONFIG}")
    if(GENERATOR MATCHES "Multi-Config|Visual Studio|Xcode")
        set(program_dir "${CONFIG}/")
        set(build_type "-DCMAKE_CONFIGURATION_TYPES=${CONFIG}")
    else()
        set(build_type "-DCMAKE_BUILD_TYPE=${CONFIG}")
    endif()
endif()

set(tools -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
          "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" ${build_type} ${FORWARD})
if(TOOLCHAIN_FILE)
    list(APPEND tools "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
endif()

if(DEFINED INSTALL_FROM)
    file(REMOVE_RECURSE "${PREFIX}")
    lq_run(${CMAKE_COMMAND} --install "${INSTALL_FROM}" --prefix "${PREFIX}" ${config_args})
endif()

if(DEFINED BUILD_FROM)
    file(REMOVE_RECURSE "${BUILD_DIR}" "${PREFIX}")
    lq_run(${CMAKE_COMMAND} -S "${BUILD_FROM}" -B "${BUILD_DIR}" ${tools} ${BUILD_ARGS})
    lq_run(${CMAKE_COMMAND} --build "${BUILD_DIR}" ${config_args})
    lq_run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" ${config_args})
endif()

# Whatever installed it, the installed tree's include/ holds the project's
# own folder alone, lq/.
if(DEFINED INSTALL_FROM OR DEFINED BUILD_FROM)
    file(GLOB top RELATIVE "${PREFIX}/include" "${PREFIX}/include/*")
    if(NOT top STREQUAL "lq")
        message(FATAL_ERROR "${PREFIX}/include holds '${top}', not the folder lq alone")
    endif()
endif()

# The decoy is an install of this build whose every file fails loudly when
# it is used, for the tests to point a user's search paths at: its CMake
# package files stop a configure, its headers a compile, its libraries the
# linker and the loader (they are not ELF files). Its pkg-config files are
# left as they are, and lead to those headers and libraries.
if(DEFINED DECOY)
    file(REMOVE_RECURSE "${DECOY}")
    file(COPY "${PREFIX}/" DESTINATION "${DECOY}")
    file(GLOB_RECURSE files LIST_DIRECTORIES false "${DECOY}/*")
    foreach(file IN LISTS files)
        if(IS_SYMLINK "${file}")
            continue()
        elseif(file MATCHES "\\.cmake$")
            file(WRITE "${file}" "message(FATAL_ERROR \"the decoy install was read: \${CMAKE_CURRENT_LIST_FILE}\")\n")
        elseif(file MATCHES "\\.h$")
            file(WRITE "${file}" "#error \"the decoy install's header was included: ${file}\"\n")
        elseif(file MATCHES "/lib[^/]*\\.(so|a)(\\.[0-9.]+)?$")
            file(WRITE "${file}" "the decoy install's library\n")
        endif()
    endforeach()
endif()

if(DEFINED MOVE_TO)
    file(REMOVE_RECURSE "${MOVE_TO}")
    file(RENAME "${PREFIX}" "${MOVE_TO}")
endif()

if(NOT DEFINED SOURCE_DIR)
    return()
endif()

file(REMOVE_RECURSE "${BINARY_DIR}")
lq_run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${BINARY_DIR}" ${tools} ${CONFIGURE_ARGS})
# A consumer project whose targets depend on what the toolchain offers lists
# them itself, appending to PROGRAMS and MUST_NOT_LINK.
if(EXISTS "${BINARY_DIR}/consumerTargets.cmake")
    include("${BINARY_DIR}/consumerTargets.cmake")
endif()
if(NOT PROGRAMS AND NOT MUST_NOT_LINK)
    message(FATAL_ERROR "${SOURCE_DIR}: no program to build")
endif()
# The programs only: a target that must not link is built on its own below.
foreach(program IN LISTS PROGRAMS)
    lq_run(${CMAKE_COMMAND} --build "${BINARY_DIR}" ${config_args} --target "${program}")
endforeach()

foreach(program IN LISTS PROGRAMS)
    execute_process(COMMAND "${BINARY_DIR}/${program_dir}${program}" RESULT_VARIABLE rc
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT out STREQUAL "consumer OK\n"
       OR NOT err MATCHES ": warning: consumer 1 \\(in main\\)\n")
        message(FATAL_ERROR "${program}: status ${rc}\nstdout:\n${out}\nstderr:\n${err}")
    endif()
    message(STATUS "${program}: ${out}${err}")
endforeach()

foreach(target IN LISTS MUST_NOT_LINK)
    if(DEFINED LINK_ERROR_${target})
        set(LINK_ERROR "${LINK_ERROR_${target}}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build "${BINARY_DIR}" ${config_args}
                            --target "${target}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc EQUAL 0)
        message(FATAL_ERROR "${target}: built, but it must fail to link")
    elseif(NOT out MATCHES "${LINK_ERROR}")
        message(FATAL_ERROR "${target}: failed, but not with /${LINK_ERROR}/:\n${out}")
    endif()
    string(REGEX MATCH "[^\n]*${LINK_ERROR}[^\n]*" line "${out}")
    message(STATUS "${target}: fails to link as it must: ${line}")
endforeach()
