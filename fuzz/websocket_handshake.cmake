metricfeed_add_fuzz(websocket_handshake
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/websocket_handshake.cpp
  LIBS mf_server mf_websocket)
