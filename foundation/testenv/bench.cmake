# The foundation library's benchmarks. CI only builds them, so that they keep
# compiling; `make bench` runs them and prints their ratios to the peers.
if(LQ_BUILD_BENCHMARKS)
    # boost::flyweight is a peer in the benchmarks only (Debian's
    # libboost-dev, header-only); the libraries do not use Boost.
    find_package(Boost 1.74 REQUIRED)
    find_package(Threads REQUIRED)

    add_executable(benchLqFoundation benchLqFoundation.cpp benchHarness.cpp)
    target_include_directories(benchLqFoundation PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(benchLqFoundation PRIVATE
        lq::foundation
        benchmark::benchmark
        Boost::headers
        Threads::Threads
        lq_options)
    # Loop heads on their own 64-byte lines: a loop of a few cycles that
    # straddles a fetch line runs at half speed, which would measure where
    # the linker put it rather than the operation (seen on the holder's row).
    target_compile_options(benchLqFoundation PRIVATE -falign-loops=64)

endif()
