# Tests of pkg/http.
metricfeed_add_gtest(http_parse_test
  SOURCES request_parser_test.cpp uri_test.cpp chunked_test.cpp response_head_test.cpp gzip_test.cpp
  LIBS mf_http ZLIB::ZLIB)
metricfeed_add_gtest(http_server_test SOURCES server_test.cpp workers_test.cpp LIBS mf_http
  LABELS concurrency)
