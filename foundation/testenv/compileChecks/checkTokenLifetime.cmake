# Checks that clang refuses to keep the text of a temporary token past its
# statement, through the lifetime-bound annotation on GetText() and
# GetString(), and accepts the same uses on a token that lives.
#
# Run as: cmake -DCOMPILER=<clang++> -DSOURCE_DIR=<project root> -P this
if(NOT COMPILER OR NOT SOURCE_DIR)
    message(FATAL_ERROR "COMPILER and SOURCE_DIR are required")
endif()
set(snippet ${CMAKE_CURRENT_LIST_DIR}/tokenLifetimeUse.cpp)

foreach(case 0 1 2)
    execute_process(COMMAND ${COMPILER} -std=c++17 -fsyntax-only -I${SOURCE_DIR}
                            -Wall -Werror=dangling -DTOKEN_CASE=${case} ${snippet}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(case EQUAL 0 AND NOT rc EQUAL 0)
        message(SEND_ERROR "case ${case}: expected to compile, but:\n${out}")
    elseif(NOT case EQUAL 0 AND (rc EQUAL 0 OR NOT out MATCHES "dangling"))
        message(SEND_ERROR "case ${case}: expected a dangling error, but:\n${out}")
    else()
        message(STATUS "case ${case}: as expected")
    endif()
endforeach()
