add_executable(history_bench ${CMAKE_CURRENT_SOURCE_DIR}/history_bench.cpp)
target_link_libraries(history_bench PRIVATE mf_history mf_valuelist benchmark::benchmark)
target_compile_definitions(history_bench PRIVATE
  METRICFEED_BENCH_BODIES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures/collectd")
