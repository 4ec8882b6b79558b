# fingerwatch: the per-finger state manager and its identifier-online watchdog.
hand_library(fingerwatch SOURCES fingerwatch.cpp fingerwatch_confirm.cpp fingerwatch_watchdog.cpp
  DEPS hand::phasewheel hand::faultbook hand::scribeworks hand::platform)
install(FILES fingerwatch.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/kesmarhand)
