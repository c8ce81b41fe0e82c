# The foundation library's benchmarks. CI only builds them, so that they keep
# compiling; `make bench` runs them through the target runBenchmarks, which
# also writes the chart and the tables of docs/performance.md.
if(LQ_BUILD_BENCHMARKS)
    # boost::flyweight is a peer in the benchmarks only (Debian's
    # libboost-dev, header-only); the libraries do not use Boost.
    find_package(Boost 1.74 REQUIRED)
    # The interning peers: Abseil's flat_hash_set and Mutex (libabsl-dev) and
    # oneTBB's concurrent_hash_map (libtbb-dev), benchmarks only too.
    find_package(absl REQUIRED)
    find_package(TBB REQUIRED)
    find_package(Threads REQUIRED)

    # The registry's hashes are internal to the library: the defence's rows
    # time them from their source.
    add_executable(benchLqFoundation benchLqFoundation.cpp benchHarness.cpp
        ${PROJECT_SOURCE_DIR}/foundation/internal/textHash.cpp)
    target_include_directories(benchLqFoundation PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(benchLqFoundation PRIVATE
        lq::foundation
        benchmark::benchmark
        Boost::headers
        absl::flat_hash_set
        absl::hash
        absl::synchronization
        TBB::tbb
        Threads::Threads
        lq_options)
    # Loop heads on their own 64-byte lines: a loop of a few cycles that
    # straddles a fetch line runs at half speed, which would measure where
    # the linker put it rather than the operation (seen on the holder's row).
    target_compile_options(benchLqFoundation PRIVATE -falign-loops=64)

    # Chosen against random texts (POSIX: each set runs in a child process):
    # timed on the shipped library, counted on its sources built with the
    # registry's counters. Run by hand; see the program's head.
    if(NOT WIN32)
        add_executable(measureTokenFlood measureTokenFlood.cpp)
        target_include_directories(measureTokenFlood PRIVATE ${PROJECT_SOURCE_DIR})
        target_link_libraries(measureTokenFlood PRIVATE lq::foundation lq_options)

        add_executable(measureTokenFloodCounts measureTokenFlood.cpp ${lq_foundation_sources})
        target_include_directories(measureTokenFloodCounts PRIVATE ${PROJECT_SOURCE_DIR})
        target_compile_definitions(measureTokenFloodCounts PRIVATE
            LQ_FOUNDATION_STATIC LQ_FOUNDATION_TEST_HOOKS)
        target_link_libraries(measureTokenFloodCounts PRIVATE lq_options Threads::Threads)
    endif()

    # The chart is drawn by the system's Python, which has Debian's
    # python3-matplotlib; a per-user Python first on PATH may not.
    find_program(LQ_BENCH_PYTHON NAMES python3 HINTS /usr/bin
        DOC "Python with matplotlib, for the benchmarks' chart")

    set(lq_bench_json ${CMAKE_CURRENT_BINARY_DIR}/benchLqFoundation.json)
    set(lq_bench_docs ${PROJECT_SOURCE_DIR}/docs)
    add_custom_target(runBenchmarks
        COMMAND benchLqFoundation --json=${lq_bench_json}
        COMMAND ${LQ_BENCH_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/benchReport.py
                ${lq_bench_json}
                --svg ${lq_bench_docs}/performance/threadScaling.svg
                --markdown ${lq_bench_docs}/performance.md
        DEPENDS benchLqFoundation
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        COMMENT "Running the foundation benchmarks"
        USES_TERMINAL
        VERBATIM)
endif()
