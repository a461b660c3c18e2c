# Tests of pkg/text.
metricfeed_add_gtest(text_test SOURCES ascii_test.cpp quote_test.cpp utf8_test.cpp LIBS mf_text)
