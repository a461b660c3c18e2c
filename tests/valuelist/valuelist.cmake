metricfeed_add_gtest(valuelist_test
  SOURCES decode_accept_test.cpp decode_reject_test.cpp encode_test.cpp index_test.cpp
    stream_test.cpp
  LIBS mf_valuelist)
# Only the sources that read the fixtures are given their path, so that the
# others compile the same in every clone and a second clone's build takes
# them from ccache.
set_source_files_properties(stream_test.cpp index_test.cpp PROPERTIES
  COMPILE_DEFINITIONS METRICFEED_VALUELIST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
