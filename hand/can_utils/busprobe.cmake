# busprobe: the CAN exercise tool (SLCAN adapter, classic CAN or CAN FD), installed with the kit.
find_package(CLI11 CONFIG REQUIRED)
add_executable(busprobe busprobe.cpp)
target_link_libraries(busprobe PRIVATE hand::busgate CLI11::CLI11)
install(TARGETS busprobe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
