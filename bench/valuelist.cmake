add_executable(valuelist_bench ${CMAKE_CURRENT_SOURCE_DIR}/valuelist_bench.cpp)
target_link_libraries(valuelist_bench PRIVATE mf_valuelist benchmark::benchmark)
target_compile_definitions(valuelist_bench PRIVATE
  METRICFEED_BENCH_BODIES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures/collectd")
