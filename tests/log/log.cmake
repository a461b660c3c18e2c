metricfeed_add_gtest(log_test
  SOURCES logger_test.cpp
  LIBS mf_log)

metricfeed_add_gtest(log_concurrency_test
  SOURCES logger_concurrency_test.cpp
  LIBS mf_log
  LABELS concurrency)
