add_library(lidar_motor_codecs STATIC ${CMAKE_CURRENT_LIST_DIR}/lidar_codec.h ${CMAKE_CURRENT_LIST_DIR}/lidar_codec.cpp)
target_link_libraries(lidar_motor_codecs PUBLIC lidar_link_codecs)
