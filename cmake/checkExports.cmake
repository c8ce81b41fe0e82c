# Checks that a shared library exports its own public names only: the
# demangled name of every defined dynamic symbol matches PATTERN, and none is
# weak (an inline function or template instantiation that escaped hiding) or
# unique (a GNU_UNIQUE symbol keeps a library loaded after dlclose). The
# symbols named in REQUIRED must be there, so an emptied table fails too.
# A Windows DLL (OBJDUMP and CXXFILT given instead of NM) is checked the same
# way through the names of its export table.
# Run as: cmake -DNM=... -DLIBRARY=... -DPATTERN=<regex> "-DREQUIRED=a;b" -P this
#     or: cmake -DOBJDUMP=... -DCXXFILT=... -DLIBRARY=... ... -P this
cmake_minimum_required(VERSION 3.25)

if(DEFINED OBJDUMP)
    execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
                    OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
    endif()
    # The name table: "\t[   3] <mangled name>" lines up to the next blank line.
    string(FIND "${headers}" "[Ordinal/Name Pointer] Table\n" at)
    set(mangled)
    if(at GREATER_EQUAL 0)
        string(SUBSTRING "${headers}" ${at} -1 headers)
        string(FIND "${headers}" "\n\n" end)
        string(SUBSTRING "${headers}" 0 ${end} headers)
        string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${headers}")
        foreach(entry IN LISTS entries)
            string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
            list(APPEND mangled "${name}")
        endforeach()
    endif()
    set(table "")
    if(mangled)
        execute_process(COMMAND ${CXXFILT} ${mangled}
                        OUTPUT_VARIABLE demangled RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${CXXFILT} failed")
        endif()
        # Each export is a defined symbol: "T" stands in for nm's type letter.
        string(REGEX REPLACE "([^\n]+)" "T \\1" table "${demangled}")
    endif()
else()
    execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY}
                    OUTPUT_VARIABLE table RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
    endif()
endif()

string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(names)
set(faults)
foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
        list(APPEND faults "unreadable line: ${line}")
        continue()
    endif()
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    list(APPEND names "${name}")
    if(type STREQUAL "u")
        list(APPEND faults "unique symbol: ${name}")
    elseif(type MATCHES "^[WwVv]$")
        list(APPEND faults "weak symbol (${type}): ${name}")
    elseif(NOT name MATCHES "${PATTERN}")
        list(APPEND faults "not one of the library's names: ${name}")
    endif()
endforeach()

foreach(name IN LISTS REQUIRED)
    if(NOT name IN_LIST names)
        list(APPEND faults "missing export: ${name}")
    endif()
endforeach()

list(LENGTH names count)
if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "${LIBRARY} (${count} defined dynamic symbols):\n  ${text}")
endif()
message(STATUS "${LIBRARY}: ${count} defined dynamic symbols, all matching ${PATTERN}")
