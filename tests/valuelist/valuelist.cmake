metricfeed_add_gtest(valuelist_test
  SOURCES decode_accept_test.cpp decode_reject_test.cpp encode_test.cpp index_test.cpp
    stream_test.cpp
  LIBS mf_valuelist)
target_compile_definitions(valuelist_test PRIVATE
  METRICFEED_VALUELIST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
