# slcanbridge: SLCANCore over the native library slcanengine, found beside this library.
hand_library(slcanbridge SOURCES slcanbridge.cpp DEPS hand::slcan hand::scribeworks hand::platform)
target_link_libraries(slcanbridge PRIVATE ${CMAKE_DL_LIBS})
# The engine is found at run time beside slcanbridge: build it with it.
add_dependencies(slcanbridge slcanengine)
install(FILES slcanbridge.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hand/can_utils/slcan)
