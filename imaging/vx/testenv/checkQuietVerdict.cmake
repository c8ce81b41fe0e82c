# Runs a build of the check program and its build without the standard error
# sink (removeStderrSink.cpp): the verdict line and the exit status must be
# the same, and the quiet build must write nothing to standard error.
# Run as: cmake -DPROGRAM=... -DQUIET=... -P this
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
execute_process(COMMAND ${QUIET} OUTPUT_VARIABLE quietOut ERROR_VARIABLE quietErr
                RESULT_VARIABLE quietStatus)
set(faults)
if(NOT out STREQUAL quietOut)
    list(APPEND faults "verdict: '${out}' with the sink, '${quietOut}' without")
endif()
if(NOT status STREQUAL quietStatus)
    list(APPEND faults "status: ${status} with the sink, ${quietStatus} without")
endif()
if(NOT quietErr STREQUAL "")
    list(APPEND faults "standard error without the sink: ${quietErr}")
endif()
if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "${QUIET}:\n  ${text}")
endif()
string(STRIP "${out}" verdict)
message(STATUS "${verdict}, status ${status}, with and without the standard error sink")
