# Checks at compile time that the posting macros take only literal formats
# and still check their arguments, and that the diagnostic macros compile
# warning-free in a strict user's build. Compiles diagnosticFormatUse.cpp,
# one case at a time, with one compiler.
#
# Run as: cmake -DCOMPILER=<c++ compiler> -DSOURCE_DIR=<project root> -P this
if(NOT COMPILER OR NOT SOURCE_DIR)
    message(FATAL_ERROR "COMPILER and SOURCE_DIR are required")
endif()
set(snippet ${CMAKE_CURRENT_LIST_DIR}/diagnosticFormatUse.cpp)
set(base -std=c++17 -fsyntax-only -I${SOURCE_DIR})

execute_process(COMMAND ${COMPILER} --version OUTPUT_VARIABLE version)
set(strict -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wformat=2 -Werror)
if(NOT version MATCHES "clang")
    list(APPEND strict -Wuseless-cast)
endif()

# compile(<expect: PASS|FAIL> <description> <flags>...)
function(compile expect description)
    execute_process(COMMAND ${COMPILER} ${base} ${ARGN} ${snippet}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(expect STREQUAL "PASS" AND NOT rc EQUAL 0)
        message(SEND_ERROR "${description}: expected to compile, but:\n${out}")
    elseif(expect STREQUAL "FAIL" AND rc EQUAL 0)
        message(SEND_ERROR "${description}: expected a compile error, but it compiled")
    else()
        message(STATUS "${description}: ${expect} as expected")
    endif()
endfunction()

compile(PASS "every macro as intended, strict flags" -DDIAGNOSTIC_CASE=0 ${strict})

set(misuses "LQ_WARN(text, 0)" "LQ_ERROR(text, 0)" "LQ_WARN(text)" "LQ_ERROR(text)")
set(case 1)
foreach(misuse IN LISTS misuses)
    compile(PASS "${misuse} through the helper itself" -DDIAGNOSTIC_CASE=${case} -DBYPASS)
    compile(FAIL "${misuse}" -DDIAGNOSTIC_CASE=${case})
    math(EXPR case "${case} + 1")
endforeach()

foreach(mismatch "5;LQ_WARN(\"%s\", count)" "6;LQ_ERROR(\"%d\", text)")
    list(GET mismatch 0 case)
    list(GET mismatch 1 use)
    compile(PASS "${use} without -Werror=format" -DDIAGNOSTIC_CASE=${case} -Wno-format)
    compile(FAIL "${use} with -Werror=format" -DDIAGNOSTIC_CASE=${case} -Werror=format)
endforeach()

# The limited forms: each misuse refused, and accepted once put right.
foreach(misuse
    "7;LQ_WARN_FIRST_N(3, text)"
    "8;LQ_ERROR_EVERY_N(2, text, 0)"
    "9;LQ_WARN_EVERY_N_SEC(1, text)"
    "11;LQ_ERROR_FIRST_N(count, ...): a limit that is not a constant"
    "12;LQ_WARN_EVERY_N(0, ...)"
    "13;LQ_WARN_FIRST_N(-1, ...)"
    "14;LQ_WARN_EVERY_N_SEC(0, ...)"
    "15;LQ_WARN_FIRST_N(2.5, ...)"
    "16;LQ_ERROR_EVERY_N_SEC(seconds, ...): a period that is not a constant")
    list(GET misuse 0 case)
    list(GET misuse 1 use)
    compile(PASS "${use}, put right" -DDIAGNOSTIC_CASE=${case} -DGOOD ${strict})
    compile(FAIL "${use}" -DDIAGNOSTIC_CASE=${case})
endforeach()
compile(PASS "LQ_WARN_EVERY_N(4, \"%s\", count) without -Werror=format" -DDIAGNOSTIC_CASE=10
        -Wno-format)
compile(FAIL "LQ_WARN_EVERY_N(4, \"%s\", count) with -Werror=format" -DDIAGNOSTIC_CASE=10
        -Werror=format)
