metricfeed_add_fuzz(http_request SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_request.cpp LIBS mf_http)
