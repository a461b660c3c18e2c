# Relay state costs that grow with the number of subscribers.
add_executable(subscriber_list_bench ${CMAKE_CURRENT_SOURCE_DIR}/subscriber_list_bench.cpp)
target_link_libraries(subscriber_list_bench PRIVATE mf_server benchmark::benchmark)
