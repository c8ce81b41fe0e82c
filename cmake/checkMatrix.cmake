# Checks that the build matrix's legs agree wherever they are listed: the
# list in .ci/matrix is the one that counts; each leg must be a configure,
# build and test preset of CMakePresets.json, every configure preset that
# inherits "matrix" must be a leg, the Makefile's MATRIX_PRESETS must be
# exactly those legs and give each leg its PACKAGES_<leg>, and the table of
# docs/building.md's section "Build matrix" must have one row per leg, in
# order.
#
# Run as: cmake -DSOURCE_DIR=<tree> "-DLEGS=<leg>;..." -P checkMatrix.cmake
cmake_minimum_required(VERSION 3.25)

set(faults)
macro(fault)
    list(APPEND faults "${ARGN}")
endmacro()

# CMakePresets.json: the names of each kind, and the matrix's presets.
file(READ ${SOURCE_DIR}/CMakePresets.json presets)
foreach(kind IN ITEMS configurePresets buildPresets testPresets)
    set(names_${kind})
    string(JSON count LENGTH "${presets}" ${kind})
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
        string(JSON name GET "${presets}" ${kind} ${i} name)
        list(APPEND names_${kind} ${name})
        if(kind STREQUAL "configurePresets")
            string(JSON inherits ERROR_VARIABLE none GET "${presets}" ${kind} ${i} inherits)
            if(inherits STREQUAL "matrix")
                list(APPEND matrix_presets ${name})
            endif()
        endif()
    endforeach()
endforeach()
foreach(leg IN LISTS LEGS)
    foreach(kind IN ITEMS configurePresets buildPresets testPresets)
        if(NOT leg IN_LIST names_${kind})
            fault("leg ${leg} is not one of CMakePresets.json's ${kind}")
        endif()
    endforeach()
endforeach()
foreach(name IN LISTS matrix_presets)
    if(NOT name IN_LIST LEGS)
        fault("preset ${name} inherits \"matrix\" but is no leg of .ci/matrix")
    endif()
endforeach()

# The Makefile: MATRIX_PRESETS (the legs built under build-matrix/) and the
# packages of each leg.
file(READ ${SOURCE_DIR}/Makefile makefile)
if(NOT makefile MATCHES "\nMATRIX_PRESETS := ([^\n]*)\n")
    fault("the Makefile has no MATRIX_PRESETS")
endif()
string(REGEX REPLACE " +" ";" make_presets "${CMAKE_MATCH_1}")
list(SORT make_presets)
set(expected ${matrix_presets})
list(SORT expected)
if(NOT make_presets STREQUAL expected)
    list(JOIN make_presets " " got)
    list(JOIN expected " " want)
    fault("the Makefile's MATRIX_PRESETS (${got}) are not the legs that inherit \"matrix\" (${want})")
endif()
foreach(leg IN LISTS LEGS)
    if(NOT makefile MATCHES "\nPACKAGES_${leg} :=")
        fault("the Makefile has no PACKAGES_${leg}")
    endif()
endforeach()

# docs/building.md's table in its section "Build matrix": rows "| `<leg>` | ...".
file(STRINGS ${SOURCE_DIR}/docs/building.md lines)
set(doc_legs)
set(in_section OFF)
foreach(line IN LISTS lines)
    if(line MATCHES "^## ")
        set(in_section OFF)
        if(line STREQUAL "## Build matrix")
            set(in_section ON)
        endif()
    elseif(in_section AND line MATCHES "^\\| `([a-z0-9]+)` +\\|")
        list(APPEND doc_legs ${CMAKE_MATCH_1})
    endif()
endforeach()
if(NOT doc_legs STREQUAL LEGS)
    list(JOIN doc_legs " " got)
    list(JOIN LEGS " " want)
    fault("docs/building.md's table lists (${got}), .ci/matrix (${want})")
endif()

if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "the matrix's legs disagree:\n  ${text}")
endif()
list(JOIN LEGS " " text)
message(STATUS "matrix: .ci/matrix, CMakePresets.json, the Makefile and docs/building.md agree on: ${text}")
