add_library(lidar_scan_codecs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/scan_records.h
  ${CMAKE_CURRENT_LIST_DIR}/scan_codec.h ${CMAKE_CURRENT_LIST_DIR}/scan_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_texts.h ${CMAKE_CURRENT_LIST_DIR}/scan_texts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequence.h ${CMAKE_CURRENT_LIST_DIR}/sequence.cpp)
target_link_libraries(lidar_scan_codecs PUBLIC lidar_core)
