# HTTP layer: CPU cost of parsing a head and writing an answer head. The
# throughput comparison with nginx is bench/http_wrk.sh (wrk, two workers each).
add_executable(http_parse_bench ${CMAKE_CURRENT_SOURCE_DIR}/http_parse_bench.cpp)
target_link_libraries(http_parse_bench PRIVATE mf_http benchmark::benchmark)
