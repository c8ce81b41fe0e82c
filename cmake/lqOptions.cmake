# Build options shared by every target of the project, as one interface
# target that each target links privately.

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_library(lq_options INTERFACE)
target_compile_features(lq_options INTERFACE cxx_std_17)

target_compile_options(lq_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    $<$<BOOL:${LQ_WARNINGS_AS_ERRORS}>:-Werror>)

# Hardening of release builds, as Debian's packages carry it.
set(lq_release "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
target_compile_options(lq_options INTERFACE
    $<${lq_release}:-fstack-protector-strong -Wformat -Werror=format-security>)
# _FORTIFY_SOURCE at level 2, unless the flags of the build type already
# ask for 2 or more (a distribution's CXXFLAGS with 3, say): the last
# -D or -U of it in CMAKE_CXX_FLAGS and CMAKE_CXX_FLAGS_<CONFIG> decides, as
# it does on the compiler's command line.
foreach(lq_config IN ITEMS Release RelWithDebInfo MinSizeRel)
    string(TOUPPER ${lq_config} lq_upper)
    string(REGEX MATCHALL "-[DU][ ]*_FORTIFY_SOURCE(=[0-9]+)?" lq_fortify_settings
           "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${lq_upper}}")
    list(POP_BACK lq_fortify_settings lq_fortify)
    if(NOT lq_fortify MATCHES "^-D[ ]*_FORTIFY_SOURCE=([0-9]+)$" OR CMAKE_MATCH_1 LESS 2)
        target_compile_options(lq_options INTERFACE
            $<$<CONFIG:${lq_config}>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    endif()
endforeach()
# Full RELRO exists only in ELF. mingw-w64 links the stack protector's
# runtime (libssp) when the flag is on the link line too.
if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    target_link_options(lq_options INTERFACE
        $<${lq_release}:LINKER:-z,relro LINKER:-z,now>)
elseif(MINGW)
    target_link_options(lq_options INTERFACE $<${lq_release}:-fstack-protector-strong>)
endif()

# A Windows program finds its DLLs beside itself: every program and DLL of
# the build goes into one folder, and a cross build copies the compiler's
# runtime DLLs there, so that the tests run under an emulator as they are.
if(WIN32 AND PROJECT_IS_TOP_LEVEL)
    set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
    if(MINGW AND CMAKE_CROSSCOMPILING)
        foreach(dll IN ITEMS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll libssp-0.dll)
            execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                            OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
            if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
                file(COPY "${path}" DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
            endif()
        endforeach()
    endif()
endif()

if(LQ_SANITIZER STREQUAL "address")
    set(lq_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
elseif(LQ_SANITIZER STREQUAL "thread")
    set(lq_sanitize -fsanitize=thread -fno-omit-frame-pointer)
elseif(LQ_SANITIZER STREQUAL "fuzzer")
    # Coverage instrumentation everywhere; the fuzz targets link libFuzzer's
    # main themselves.
    set(lq_sanitize -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
elseif(NOT LQ_SANITIZER STREQUAL "")
    message(FATAL_ERROR "LQ_SANITIZER must be empty, 'address', 'thread' or 'fuzzer'")
endif()
if(lq_sanitize)
    target_compile_options(lq_options INTERFACE ${lq_sanitize})
    target_link_options(lq_options INTERFACE ${lq_sanitize})
endif()

# Libraries of the toolkit: hidden by default, exported explicitly. The
# build's options are the build's own: an installed static archive does not
# pass them on to its users.
function(lq_library_defaults target)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:lq_options>)
    if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
        # A library's calls to its own exported functions bind inside it,
        # without a PLT slot for the loader to resolve: nobody interposes
        # these functions.
        target_link_options(${target} PRIVATE LINKER:-Bsymbolic-functions)
    endif()
endfunction()

# Limits a library's dynamic symbols to the patterns of its ELF version
# script, the safety net under the visibility attributes.
function(lq_version_script target script)
    if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
        target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
    endif()
endfunction()

# lq_exports_test(<test> <library> <pattern> <required names>)
# Adds the test that the library exports its own names only
# (checkExports.cmake): ELF's dynamic symbols, or a mingw-w64 DLL's export
# table. Other formats, and static archives, have no such test.
function(lq_exports_test name library pattern required)
    if(LQ_LIBRARY_TYPE STREQUAL "STATIC")
        return()
    elseif(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
        set(tool -DNM=${CMAKE_NM})
    elseif(MINGW AND CMAKE_OBJDUMP)
        find_program(LQ_CXXFILT c++filt)
        if(NOT LQ_CXXFILT)
            return()
        endif()
        set(tool -DOBJDUMP=${CMAKE_OBJDUMP} -DCXXFILT=${LQ_CXXFILT})
    else()
        return()
    endif()
    add_test(NAME ${name}
             COMMAND ${CMAKE_COMMAND} ${tool} -DLIBRARY=$<TARGET_FILE:${library}>
                     -DPATTERN=${pattern} "-DREQUIRED=${required}"
                     -P ${PROJECT_SOURCE_DIR}/cmake/checkExports.cmake)
    set_tests_properties(${name} PROPERTIES LABELS exports)
endfunction()

# lq_race_test(<target>): the target is a race test executable, one of those
# that the target raceTests builds (the ThreadSanitizer build runs the race
# tests alone, so it builds only them).
function(lq_race_test target)
    set_property(GLOBAL APPEND PROPERTY LQ_RACE_TEST_TARGETS ${target})
endfunction()
