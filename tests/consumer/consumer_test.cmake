# cmake -P script: install, configure, build and run the outside project and the example
# programs against the installed package, with no LD_LIBRARY_PATH and no HAND_LOG_DIR.
# Inputs: BUILD_DIR SOURCE_DIR PROJECT_DIR EXAMPLES_DIR WORK_DIR GENERATOR CXX_COMPILER CONFIG
#         EXTRA_FLAGS, LAUNCHER (the build's compiler launcher, e.g. ccache, or empty), and STAGE: "doc_examples" runs the documentation's examples
#         (doc_examples.cmake) instead of the checks below.
cmake_minimum_required(VERSION 3.25)

# What a user's shell would not have set: the prefix must work on its own.
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{HAND_LOG_DIR})
set(ENV{XDG_STATE_HOME} ${WORK_DIR}/state)

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

if(NOT CONFIG)
  set(CONFIG Debug)
endif()
run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG})

# Configures (extra arguments in ARGN) and builds the outside project `src` in `bin`
# against the installed package.
function(build_against_prefix what src bin)
  run_step("configure ${what}" ${CMAKE_COMMAND} -S ${src} -B ${bin} -G ${GENERATOR} ${ARGN}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}"
    -DCMAKE_BUILD_TYPE=${CONFIG}
    "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
  run_step("build ${what}" ${CMAKE_COMMAND} --build ${bin})
endfunction()

if(STAGE STREQUAL "doc_examples")
  include(${CMAKE_CURRENT_LIST_DIR}/doc_examples.cmake)
  return()
endif()

# Every public header of the source tree must be installed at the same path.
file(GLOB_RECURSE source_headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/hand/*.hpp)
set(missing "")
foreach(h IN LISTS source_headers)
  if(NOT EXISTS ${prefix}/include/${h})
    list(APPEND missing ${h})
  endif()
endforeach()
if(missing)
  message(WARNING "headers of the source tree not installed: ${missing}")
endif()
if(NOT EXISTS ${prefix}/include/hand/platform/logging.hpp)
  message(FATAL_ERROR "platform headers missing under ${prefix}/include/hand/platform")
endif()

# Every installed library and program finds its own dependencies from the prefix.
file(GLOB installed_binaries ${prefix}/lib*/libhand_*.so ${prefix}/bin/*)
if(NOT installed_binaries)
  message(FATAL_ERROR "no libraries installed under ${prefix}")
endif()
find_program(LDD ldd)
if(LDD)
  foreach(b IN LISTS installed_binaries)
    execute_process(COMMAND ${LDD} ${b} OUTPUT_VARIABLE deps ERROR_VARIABLE deps)
    if(deps MATCHES "libhand_[a-z_]+\\.so[^\n]*not found")
      message(FATAL_ERROR "${b} does not find its libraries from the prefix:\n${deps}")
    endif()
  endforeach()
endif()

# Shared libraries carry a versioned SONAME, with the development link beside them.
find_program(READELF readelf)
file(GLOB motor_libs ${prefix}/lib*/libhand_motor.so)
if(NOT motor_libs)
  message(FATAL_ERROR "libhand_motor.so (the development link) not installed")
endif()
list(GET motor_libs 0 motor_lib)
if(READELF)
  execute_process(COMMAND ${READELF} -d ${motor_lib} OUTPUT_VARIABLE dyn)
  if(NOT dyn MATCHES "SONAME\\) *Library soname: \\[libhand_motor\\.so\\.[0-9]+[^]]*\\]")
    message(FATAL_ERROR "libhand_motor.so has no versioned SONAME:\n${dyn}")
  endif()
endif()

build_against_prefix("the consumer" ${PROJECT_DIR} ${build})
run_step("run the consumer" ${build}/consumer_app ${WORK_DIR}/logs)
set(consumer_output "${step_output}")

# A program that links only the motor driver (the rest only through it), and an
# installed library with no HAND_LOG_DIR: its logs go to $XDG_STATE_HOME/hand/logs.
run_step("run the motor consumer" ${build}/consumer_motor)
if(NOT step_output STREQUAL "log folder ${WORK_DIR}/state/hand/logs\n")
  message(FATAL_ERROR "unexpected motor consumer output:\n${step_output}")
endif()
if(NOT IS_DIRECTORY ${WORK_DIR}/state/hand/logs)
  message(FATAL_ERROR "the installed library did not log under ${WORK_DIR}/state/hand/logs")
endif()

# A program linking the Kesmar hand alone pulls in no simulator, and with no back end
# its hand does not connect.
if(LDD)
  execute_process(COMMAND ${LDD} ${build}/consumer_kesmar OUTPUT_VARIABLE deps ERROR_VARIABLE deps)
  if(NOT deps MATCHES "libhand_kesmar_motor\\.so" OR deps MATCHES "libhand_sim\\.so")
    message(FATAL_ERROR "a program linking hand::kesmar_hand must load no simulator:\n${deps}")
  endif()
endif()
run_step("run the Kesmar consumer" ${build}/consumer_kesmar)
if(NOT step_output STREQUAL "kesmar hand connected: no\n")
  message(FATAL_ERROR "a Kesmar hand without a back end connected:\n${step_output}")
endif()

run_step("run the SLCAN consumer" ${build}/consumer_slcan)
if(NOT step_output STREQUAL "slcan: ready\n")
  message(FATAL_ERROR "a program linked to hand::busgate has no SLCAN link:\n${step_output}")
endif()
run_step("run the SLCAN consumer without busgate" ${build}/consumer_slcan_unlinked)
if(NOT step_output STREQUAL "slcan: ready\n")
  message(FATAL_ERROR "a program linking only hand::motor has no SLCAN link:\n${step_output}")
endif()

# A consumer of the Tavro hand alone, where neither Qt nor Eigen can be found: it names
# its component, and neither is looked for.
set(no_qt -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON)
set(no_eigen -DCMAKE_DISABLE_FIND_PACKAGE_Eigen3=ON)
build_against_prefix("the Qt-less consumer" ${PROJECT_DIR}/../tavro_only ${WORK_DIR}/tavro_only ${no_qt} ${no_eigen})
run_step("run the Qt-less consumer" ${WORK_DIR}/tavro_only/tavro_only)
if(NOT step_output STREQUAL "tavro hand connected: no\n")
  message(FATAL_ERROR "unexpected output of the Qt-less consumer:\n${step_output}")
endif()

# Components are the kit's library names. Each case: components, extra arguments,
# whether configuring succeeds, and what its output must and must not hold.
set(gui_built FALSE)
if(EXISTS ${prefix}/lib/cmake/hand/handGuiTargets.cmake OR EXISTS ${prefix}/lib64/cmake/hand/handGuiTargets.cmake)
  set(gui_built TRUE)
endif()
function(check_components name components extra expect_ok must must_not)
  set(dir ${WORK_DIR}/components-${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROJECT_DIR}/../components -B ${dir} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCOMPONENTS=${components}" ${extra}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(all "${out}${err}")
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "components ${name}: configuring failed:\n${all}")
  elseif(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "components ${name}: configuring should have failed:\n${all}")
  endif()
  foreach(text IN LISTS must)
    string(FIND "${all}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "components ${name}: \"${text}\" missing from:\n${all}")
    endif()
  endforeach()
  foreach(text IN LISTS must_not)
    string(FIND "${all}" "${text}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "components ${name}: \"${text}\" unexpected in:\n${all}")
    endif()
  endforeach()
endfunction()
check_components(two "tavro_hand;kh_kinematic" "${no_qt}" TRUE
  "defined: hand::tavro_hand;defined: hand::kh_kinematic" "defined: hand::feelgrid;defined: Qt6::Core")
check_components(unknown "tavro_hand;no_such_library" "" FALSE "no component \"no_such_library\"" "")
# Eigen only for the components whose headers use it.
check_components(eigen-less "tavro_hand;kesmar_motor;portscout" "${no_qt};${no_eigen}" TRUE
  "defined: hand::tavro_hand" "defined: hand::kh_kinematic")
check_components(kinematics-without-eigen "kh_kinematic" "${no_eigen}" FALSE "Eigen3" "")
check_components(all-without-eigen "" "${no_qt};${no_eigen}" TRUE
  "defined: hand::tavro_hand;Eigen 3 not found" "defined: hand::kh_kinematic")
if(gui_built)
  check_components(gui "feelgrid" "" TRUE "defined: hand::feelgrid;defined: Qt6::Core" "")
  check_components(gui-without-qt "feelgrid" "${no_qt}" FALSE "Qt6" "")
  check_components(all-without-qt "" "${no_qt}" TRUE "defined: hand::tavro_hand;hand::feelgrid is not available"
    "defined: hand::feelgrid")
endif()

# pkg-config: one hand-<library>.pc per library and hand.pc for the kit, found from the
# prefix wherever it is. A program built with their flags alone starts from the prefix:
# no run-path flag of its own, no LD_LIBRARY_PATH.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB pc_dirs ${prefix}/lib*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
  separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
  file(WRITE ${WORK_DIR}/pc_main.cpp "#include <cstdio>\n#include \"hand/tavrohand/coupledlink.hpp\"\n"
    "int main() { std::printf(\"%.3f\\n\", hand::tavrohand::compute_joint_angle_4(0.0)); }\n")
  file(WRITE ${WORK_DIR}/pc_tavro.cpp "#include <cstdio>\n#include \"hand/tavrohand/tavro_hand.hpp\"\n"
    "int main() { hand::tavrohand::TavroHand hand({.port = \"/dev/null\"});\n"
    "  std::printf(\"connected: %s\\n\", hand.is_connected() ? \"yes\" : \"no\"); }\n")
  foreach(case "hand;pc_main" "hand-coupledlink;pc_main" "hand-tavro_hand;pc_tavro")
    list(GET case 0 module)
    list(GET case 1 program)
    execute_process(COMMAND ${PKG_CONFIG} --cflags --libs ${module} RESULT_VARIABLE rc OUTPUT_VARIABLE flags
      ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "pkg-config ${module} failed:\n${err}")
    endif()
    if(module STREQUAL "hand-tavro_hand" AND flags MATCHES "eigen")
      message(FATAL_ERROR "the Tavro hand's flags bring in Eigen:\n${flags}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    run_step("build with pkg-config ${module}" ${LAUNCHER} ${CXX_COMPILER} -std=c++20 ${extra} ${WORK_DIR}/${program}.cpp ${flags}
      -o ${WORK_DIR}/${program}-${module})
    run_step("run the pkg-config ${module} program" ${WORK_DIR}/${program}-${module})
  endforeach()
  if(NOT step_output STREQUAL "connected: no\n")
    message(FATAL_ERROR "unexpected output of the pkg-config Tavro program:\n${step_output}")
  endif()
endif()

# The example programs, built on their own against the installed package, and the
# installed demos themselves.
if(EXISTS ${prefix}/bin/tavro-hand-demo)
  build_against_prefix("the examples" ${EXAMPLES_DIR} ${WORK_DIR}/examples)
  foreach(demo ${WORK_DIR}/examples/tavrohand/tavro-hand-demo ${prefix}/bin/tavro-hand-demo)
    run_step("run ${demo}" ${demo})
    if(NOT step_output MATCHES "connected to [^\n]+\\(15 motors\\).*\ndisconnected\n$")
      message(FATAL_ERROR "unexpected output of ${demo}:\n${step_output}")
    endif()
  endforeach()
  foreach(demo kh-kinematic-demo kh-interpolation-demo kh-global-kinematic-demo
               tavrohand-global-kinematic-demo coupledlink-demo)
    run_step("run ${demo}" ${WORK_DIR}/examples/kinematics/${demo})
  endforeach()
  foreach(demo ${WORK_DIR}/examples/kesmarhand/kesmar-hand-demo ${prefix}/bin/kesmar-hand-demo)
    run_step("run ${demo}" ${demo} --seconds 0.5)
    if(NOT step_output MATCHES "\ndisconnected\n$")
      message(FATAL_ERROR "unexpected output of ${demo}:\n${step_output}")
    endif()
  endforeach()
endif()
set(step_output "${consumer_output}")

set(expected "0.1 1e-05 [1, 'a', None]\n55 AA 00 14\ninstalled package works\n/opt/a/logs\n1\n")
string(FIND "${step_output}" "${expected}" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "unexpected consumer output:\n${step_output}\nexpected to start with:\n${expected}")
endif()
file(READ ${WORK_DIR}/logs/consumer.log logged)
set(d "[0-9]")  # CMake's regular expressions have no {n} counts
if(NOT logged MATCHES "^${d}${d}${d}${d}-${d}${d}-${d}${d} ${d}${d}:${d}${d}:${d}${d},${d}${d}${d} - consumer[.]scribeworks - INFO - 日志 1\n$")
  message(FATAL_ERROR "unexpected log file of the consumer:\n${logged}")
endif()
message(STATUS "consumer output:\n${step_output}")
