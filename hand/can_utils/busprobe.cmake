# busprobe: the CAN exercise tool (SLCAN adapter, classic CAN or CAN FD), installed with the kit.
find_package(CLI11 CONFIG REQUIRED)
add_executable(busprobe busprobe.cpp)
target_link_libraries(busprobe PRIVATE hand::busgate CLI11::CLI11)
file(RELATIVE_PATH _busprobe_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(busprobe PROPERTIES INSTALL_RPATH "$ORIGIN/${_busprobe_bin_to_lib}")
install(TARGETS busprobe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
