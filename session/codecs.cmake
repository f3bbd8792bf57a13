# Texts the log writes for every reply: pure, fuzzed.
add_library(lidar_session_codecs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dispatch_codec.h ${CMAKE_CURRENT_LIST_DIR}/dispatch_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pending_requests.h ${CMAKE_CURRENT_LIST_DIR}/pending_requests.cpp)
target_link_libraries(lidar_session_codecs PUBLIC lidar_link_codecs)
