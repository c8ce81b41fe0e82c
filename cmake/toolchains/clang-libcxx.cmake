# clang++ with LLVM's libc++ as the standard library instead of libstdc++.
# Libraries built against libstdc++ (Debian's GoogleTest and Google
# Benchmark) cannot be linked: the presets build GoogleTest from source.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
