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
    $<${lq_release}:-fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2
                    -Wformat -Werror=format-security>)
target_link_options(lq_options INTERFACE
    $<${lq_release}:LINKER:-z,relro LINKER:-z,now>)

if(LQ_SANITIZER STREQUAL "address")
    set(lq_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
elseif(LQ_SANITIZER STREQUAL "thread")
    set(lq_sanitize -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT LQ_SANITIZER STREQUAL "")
    message(FATAL_ERROR "LQ_SANITIZER must be empty, 'address' or 'thread'")
endif()
if(lq_sanitize)
    target_compile_options(lq_options INTERFACE ${lq_sanitize})
    target_link_options(lq_options INTERFACE ${lq_sanitize})
endif()

# Shared libraries of the toolkit: hidden by default, exported explicitly.
function(lq_library_defaults target)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${target} PRIVATE lq_options)
endfunction()

# Limits a library's dynamic symbols to the patterns of its ELF version
# script, the safety net under the visibility attributes.
function(lq_version_script target script)
    if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
        target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
    endif()
endfunction()
