metricfeed_add_gtest(websocket_test
  SOURCES handshake_test.cpp upgrade_test.cpp frame_test.cpp message_test.cpp
  LIBS mf_websocket)

metricfeed_add_gtest(websocket_connection_test
  SOURCES connection_test.cpp
  LIBS mf_websocket
  LABELS concurrency)

metricfeed_add_gtest(websocket_send_race_test
  SOURCES send_race_test.cpp
  LIBS mf_websocket
  LABELS concurrency)
