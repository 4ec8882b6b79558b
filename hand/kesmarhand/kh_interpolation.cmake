# kh_interpolation: fingertip path sampling through kh_ik, validation, smoothing; and
# its demonstration program.
hand_library(kh_interpolation SOURCES kh_interpolation.cpp DEPS hand::kh_kinematic hand::platform)
install(FILES kh_interpolation.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)
# kh_kinematic is found beside the library, wherever the kit is installed.

add_executable(kh-interpolation-demo kh_interpolation_demo.cpp)
find_package(CLI11 CONFIG REQUIRED)
target_link_libraries(kh-interpolation-demo PRIVATE hand::kh_interpolation CLI11::CLI11)
install(TARGETS kh-interpolation-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
