metricfeed_add_gtest(origin_test SOURCES origin_test.cpp LIBS mf_server)
metricfeed_add_gtest(handle_metrics_test SOURCES handle_metrics_test.cpp LIBS mf_server)
metricfeed_add_gtest(intake_budget_test
  SOURCES intake_budget_test.cpp
  LIBS mf_server
  LABELS concurrency)
metricfeed_add_gtest(subset_test SOURCES subset_test.cpp LIBS mf_server)
target_compile_definitions(subset_test PRIVATE
  METRICFEED_VALUELIST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
