# 32-bit x86 (i386) Linux with the host's g++ and -m32, on an x86-64 host
# that runs the programs natively. Needs Debian's lib32stdc++-12-dev,
# lib32gcc-12-dev and libc6-dev-i386; without gcc-multilib, which conflicts
# with the cross compilers, the kernel's headers (asm/) are the x86-64 ones,
# which serve both word sizes, looked in after every other folder.
set(CMAKE_C_FLAGS_INIT "-m32 -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "-m32 -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
