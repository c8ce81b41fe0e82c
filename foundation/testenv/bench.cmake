# The foundation library's benchmarks. CI only builds them, so that they keep
# compiling; `make bench` runs them and prints their ratios to the baselines.
if(LQ_BUILD_BENCHMARKS)
    add_executable(benchLqFoundation benchLqFoundation.cpp)
    target_link_libraries(benchLqFoundation PRIVATE
        lq::foundation
        benchmark::benchmark
        lq_options)
endif()
