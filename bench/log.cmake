# Cost of a dropped log record and lines per second with threads logging at once.
add_executable(log_bench ${CMAKE_CURRENT_SOURCE_DIR}/log_bench.cpp)
target_link_libraries(log_bench PRIVATE mf_log benchmark::benchmark)
