# Runs one consumer test. With INSTALL_FROM, first installs that build of
# this project into a fresh PREFIX, and with MOVE_TO then moves the installed
# tree there. With SOURCE_DIR, configures and builds that consumer project in
# a fresh BINARY_DIR and runs its PROGRAMS: each must exit 0, print
# "consumer OK" and post the warning "consumer 1" through the foundation.
#
# Run as: cmake -DINSTALL_FROM=<build> -DPREFIX=<dir> [-DMOVE_TO=<dir>]
#   [-DCONFIG=<config>] -DSOURCE_DIR=<project> -DBINARY_DIR=<dir>
#   -DGENERATOR=<generator> -DMAKE_PROGRAM=<tool> -DCXX_COMPILER=<compiler>
#   [-DTOOLCHAIN_FILE=<file>] ["-DCONFIGURE_ARGS=<arg>;..."]
#   "-DPROGRAMS=<name>;..." -P runConsumer.cmake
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

if(DEFINED INSTALL_FROM)
    file(REMOVE_RECURSE "${PREFIX}")
    set(config)
    if(CONFIG)
        set(config --config "${CONFIG}")
    endif()
    lq_run(${CMAKE_COMMAND} --install "${INSTALL_FROM}" --prefix "${PREFIX}" ${config})
endif()

if(DEFINED MOVE_TO)
    file(REMOVE_RECURSE "${MOVE_TO}")
    file(RENAME "${PREFIX}" "${MOVE_TO}")
endif()

if(NOT DEFINED SOURCE_DIR)
    return()
endif()

file(REMOVE_RECURSE "${BINARY_DIR}")
if(TOOLCHAIN_FILE)
    list(APPEND CONFIGURE_ARGS "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
endif()
lq_run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -G "${GENERATOR}"
       "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
       ${CONFIGURE_ARGS})
lq_run(${CMAKE_COMMAND} --build "${BINARY_DIR}")

foreach(program IN LISTS PROGRAMS)
    execute_process(COMMAND "${BINARY_DIR}/${program}" RESULT_VARIABLE rc
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT out STREQUAL "consumer OK\n"
       OR NOT err MATCHES ": warning: consumer 1 \\(in main\\)\n")
        message(FATAL_ERROR "${program}: status ${rc}\nstdout:\n${out}\nstderr:\n${err}")
    endif()
    message(STATUS "${program}: ${out}${err}")
endforeach()
