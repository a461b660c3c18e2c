metricfeed_add_gtest(history_test
  SOURCES chunk_test.cpp store_test.cpp answer_test.cpp
  LIBS mf_history)
# Only the source that reads the fixtures is given their path (see
# tests/valuelist/valuelist.cmake).
set_source_files_properties(answer_test.cpp PROPERTIES
  COMPILE_DEFINITIONS METRICFEED_HISTORY_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
metricfeed_add_gtest(history_concurrency_test
  SOURCES concurrency_test.cpp
  LIBS mf_history
  LABELS concurrency)
# The tests name only the members of a value list they set.
target_compile_options(history_test PRIVATE -Wno-missing-field-initializers)
target_compile_options(history_concurrency_test PRIVATE -Wno-missing-field-initializers)
