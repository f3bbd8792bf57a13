add_library(lidar_upgrade_codecs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/firmware_codec.h ${CMAKE_CURRENT_LIST_DIR}/firmware_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firmware_image.h ${CMAKE_CURRENT_LIST_DIR}/firmware_image.cpp)
target_link_libraries(lidar_upgrade_codecs PUBLIC lidar_core)
