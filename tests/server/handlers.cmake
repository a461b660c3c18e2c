metricfeed_add_gtest(origin_test SOURCES origin_test.cpp LIBS mf_server)
