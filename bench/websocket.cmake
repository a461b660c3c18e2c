# WebSocket layer costs: compressing a real batch once (fresh stream versus a
# reset per-thread stream) and one publish fanned out to in-process subscribers.
add_executable(websocket_deflate_bench ${CMAKE_CURRENT_SOURCE_DIR}/websocket_deflate.cpp)
target_link_libraries(websocket_deflate_bench PRIVATE mf_websocket benchmark::benchmark)
target_compile_definitions(websocket_deflate_bench PRIVATE
  METRICFEED_BATCH_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures/collectd")

add_executable(websocket_fanout_bench ${CMAKE_CURRENT_SOURCE_DIR}/websocket_fanout.cpp)
target_link_libraries(websocket_fanout_bench PRIVATE mf_server benchmark::benchmark)
target_compile_definitions(websocket_fanout_bench PRIVATE
  METRICFEED_BATCH_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures/collectd")
