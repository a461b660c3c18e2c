metricfeed_add_gtest(relay_state_test
  SOURCES relay_state_test.cpp
  LIBS mf_server
  LABELS concurrency)
