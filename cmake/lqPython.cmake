# The Python bindings' build: Debian's python3 and pybind11, and the package
# tree that the bindings' folders fill.
#
# Included by each folder of bindings (foundation/python, imaging/vx/python):
# FindPython3's imported targets are its folder's own. The interpreter is the
# system's, found as the check program finds its Python (a per-user one that
# comes first on PATH is passed over), so that the modules are built for the
# python3 that runs the tests and that the Debian package depends on.
#
# In the build tree the package is assembled in ${LQ_PYTHON_BUILD_DIR}
# (build/python: PYTHONPATH for the tests); cmake --install puts it in
# LQ_PYTHON_INSTALL_DIR, relative to the prefix, where python3 finds it:
#   prefix /usr         lib/python3/dist-packages       (Debian's own)
#   prefix /usr/local   lib/python3.X/dist-packages     (Debian's python3 looks there)
#   any other prefix    lib/python3.X/site-packages     (a venv's layout; else PYTHONPATH)
# The modules find the libraries through a run path relative to themselves,
# so that an installed tree can be moved; under /usr the loader's default
# path finds them.

include_guard(DIRECTORY)

if(NOT DEFINED Python3_ROOT_DIR AND NOT DEFINED ENV{Python3_ROOT_DIR})
    set(Python3_ROOT_DIR /usr)
endif()
set(Python3_FIND_STRATEGY LOCATION)
set(Python3_FIND_VIRTUALENV STANDARD)
find_package(Python3 3.10 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 2.10 CONFIG REQUIRED)

set(LQ_PYTHON_BUILD_DIR ${PROJECT_BINARY_DIR}/python)
# The minor version built for, and the next one, for the Debian package.
math(EXPR lq_python_next "${Python3_VERSION_MINOR} + 1")
set(LQ_PYTHON_VERSION ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR} CACHE INTERNAL "")
set(LQ_PYTHON_NEXT_VERSION ${Python3_VERSION_MAJOR}.${lq_python_next} CACHE INTERNAL "")

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(lq_python_default_dir lib/python3/dist-packages)
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(lq_python_default_dir
        lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages)
else()
    set(lq_python_default_dir
        lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/site-packages)
endif()
set(LQ_PYTHON_INSTALL_DIR ${lq_python_default_dir} CACHE STRING
    "Where the Python package lqtoolkit is installed, relative to the prefix")

# lq_python_files(<package dir> <files...>)
# Copies the package's Python files (given relative to the calling folder)
# into <package dir> of the build tree's package, and installs them there.
function(lq_python_files package)
    foreach(file IN LISTS ARGN)
        get_filename_component(name ${file} NAME)
        configure_file(${file} ${LQ_PYTHON_BUILD_DIR}/${package}/${name} COPYONLY)
        if(LQ_INSTALL)
            install(FILES ${file} DESTINATION ${LQ_PYTHON_INSTALL_DIR}/${package}
                    COMPONENT lqtoolkitPython)
        endif()
    endforeach()
endfunction()

# lq_python_module(<target> <package dir> [NO_INSTALL] SOURCES <sources...>
#                  LIBRARIES <libraries...>)
# An extension module <target> of package <package dir> (lqtoolkit/vx...),
# with the project's warnings and hardening, built into the build tree's
# package and installed beside the package's Python files.
function(lq_python_module target package)
    cmake_parse_arguments(PARSE_ARGV 2 arg "NO_INSTALL" "" "SOURCES;LIBRARIES")
    Python3_add_library(${target} MODULE WITH_SOABI ${arg_SOURCES})
    target_link_libraries(${target} PRIVATE pybind11::headers ${arg_LIBRARIES} lq_options)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    # Only the module's init function is exported.
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        LIBRARY_OUTPUT_DIRECTORY ${LQ_PYTHON_BUILD_DIR}/${package})
    if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
        file(RELATIVE_PATH up /${LQ_PYTHON_INSTALL_DIR}/${package} /${CMAKE_INSTALL_LIBDIR})
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${up}")
    endif()
    if(LQ_INSTALL AND NOT arg_NO_INSTALL)
        install(TARGETS ${target} LIBRARY DESTINATION ${LQ_PYTHON_INSTALL_DIR}/${package}
                COMPONENT lqtoolkitPython)
    endif()
endfunction()

# lq_python_test(<name> <test files...> [ENVIRONMENT <var=value...>])
# A ctest <name>, label python, that runs pytest over the files with the
# build tree's package first on the path.
function(lq_python_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ENVIRONMENT")
    set(files)
    foreach(file IN LISTS arg_UNPARSED_ARGUMENTS)
        list(APPEND files ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endforeach()
    add_test(NAME ${name}
             COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${files})
    set(environment
        "PYTHONPATH=${LQ_PYTHON_BUILD_DIR}" "PYTHONDONTWRITEBYTECODE=1"
        "LQ_SANITIZER=${LQ_SANITIZER}" ${arg_ENVIRONMENT})
    if(LQ_SANITIZER STREQUAL "address")
        # python3 itself is not instrumented: the runtimes are loaded first,
        # and leaks are not looked for (the interpreter keeps much till exit).
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                        OUTPUT_VARIABLE asan OUTPUT_STRIP_TRAILING_WHITESPACE)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                        OUTPUT_VARIABLE ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
        list(APPEND environment "LD_PRELOAD=${asan}:${ubsan}"
             "ASAN_OPTIONS=detect_leaks=0")
    endif()
    set_tests_properties(${name} PROPERTIES LABELS python TIMEOUT 300
                         ENVIRONMENT "${environment}")
endfunction()
