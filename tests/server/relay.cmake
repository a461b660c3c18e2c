metricfeed_add_gtest(relay_state_test
  SOURCES relay_state_test.cpp
  LIBS mf_server
  LABELS concurrency)
metricfeed_add_gtest(subscriber_list_test
  SOURCES subscriber_list_test.cpp
  LIBS mf_server)
metricfeed_add_gtest(descriptors_test
  SOURCES descriptors_test.cpp
  LIBS mf_server)
metricfeed_add_gtest(fan_out_test
  SOURCES fan_out_test.cpp
  LIBS mf_server
  LABELS concurrency)
