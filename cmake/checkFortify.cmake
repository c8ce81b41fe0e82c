# Checks the _FORTIFY_SOURCE level that the libraries' release compiles
# carry: in the build's own compile commands (COMPILE_COMMANDS) at least 2;
# and in a configure of the libraries alone in a fresh BINARY_DIR, with the
# build's compiler and flags and a distribution's -D_FORTIFY_SOURCE=3 added,
# 3, not lowered to 2. The last -D or -U of it on a command line decides.
#
# Run as: cmake -DSOURCE_DIR=<tree> -DBINARY_DIR=<dir> -DCOMPILE_COMMANDS=<file>
#   -DGENERATOR=<generator> -DMAKE_PROGRAM=<tool> -DCXX_COMPILER=<compiler>
#   -DCONFIG=<build type> "-DCXX_FLAGS=<flags>" -P checkFortify.cmake
cmake_minimum_required(VERSION 3.25)

# Fails unless every compile of a library source in <file> ends with
# _FORTIFY_SOURCE at a level that matches <regex>.
function(check_level file regex)
    file(READ "${file}" json)
    string(JSON count LENGTH "${json}")
    math(EXPR last "${count} - 1")
    set(checked 0)
    foreach(i RANGE ${last})
        string(JSON source GET "${json}" ${i} file)
        if(NOT source MATCHES "/(foundation|imaging/vx)/[^/]*(/internal/[^/]*)?\\.cpp$")
            continue()
        endif()
        string(JSON command GET "${json}" ${i} command)
        string(REGEX MATCHALL "-[DU][ ]*_FORTIFY_SOURCE(=[0-9]+)?" settings "${command}")
        list(POP_BACK settings setting)
        if(NOT setting MATCHES "^-D[ ]*_FORTIFY_SOURCE=${regex}$")
            message(FATAL_ERROR "${file}: ${source} is compiled with '${setting}' last, "
                                "not level ${regex}:\n${command}")
        endif()
        math(EXPR checked "${checked} + 1")
    endforeach()
    if(checked EQUAL 0)
        message(FATAL_ERROR "${file} names none of the libraries' sources")
    endif()
    message(STATUS "${file}: ${checked} library compiles at level ${regex}")
endfunction()

check_level("${COMPILE_COMMANDS}" "([2-9]|[1-9][0-9]+)")

# A folder of this run's own, so that runs of the suite at once in one build
# tree do not configure into each other's.
string(RANDOM LENGTH 12 run)
set(BINARY_DIR "${BINARY_DIR}/${run}")
file(REMOVE_RECURSE "${BINARY_DIR}")
execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -G "${GENERATOR}"
            "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
            "-DCMAKE_BUILD_TYPE=${CONFIG}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} -D_FORTIFY_SOURCE=3"
            -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DLQ_BUILD_TESTS=OFF -DLQ_BUILD_BENCHMARKS=OFF
            -DLQ_BUILD_CHECK_PROGRAM=OFF
    RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure of ${SOURCE_DIR} failed:\n${output}")
endif()
check_level("${BINARY_DIR}/compile_commands.json" "3")
file(REMOVE_RECURSE "${BINARY_DIR}")
