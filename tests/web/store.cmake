metricfeed_add_check(web_store COMMAND ${NODE_BIN} --test ${CMAKE_CURRENT_SOURCE_DIR}/store_test.js)
metricfeed_add_check(web_fleet COMMAND ${NODE_BIN} --test ${CMAKE_CURRENT_SOURCE_DIR}/fleet_test.js)
