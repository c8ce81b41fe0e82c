# 64-bit Windows with Debian's mingw-w64, in its posix thread model (which
# has std::thread and std::mutex); the programs run under wine64, which
# Debian installs in wine's own folder, where it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(LQ_WINE64 wine64 PATHS /usr/lib/wine)
if(LQ_WINE64)
    # wine's own debug messages would mix with the programs' standard error.
    set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all ${LQ_WINE64})
endif()
