metricfeed_add_gtest(history_test
  SOURCES chunk_test.cpp store_test.cpp answer_test.cpp
  LIBS mf_history)
target_compile_definitions(history_test PRIVATE
  METRICFEED_HISTORY_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
metricfeed_add_gtest(history_concurrency_test
  SOURCES concurrency_test.cpp
  LIBS mf_history
  LABELS concurrency)
# The tests name only the members of a value list they set.
target_compile_options(history_test PRIVATE -Wno-missing-field-initializers)
target_compile_options(history_concurrency_test PRIVATE -Wno-missing-field-initializers)
