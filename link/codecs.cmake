# The command link's frames and command names: pure, fuzzed.
add_library(lidar_link_codecs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/command_frame.h ${CMAKE_CURRENT_LIST_DIR}/command_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_command.h ${CMAKE_CURRENT_LIST_DIR}/tcp_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_frame_assembler.h ${CMAKE_CURRENT_LIST_DIR}/command_frame_assembler.cpp)
target_link_libraries(lidar_link_codecs PUBLIC lidar_core)
