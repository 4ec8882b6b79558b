# Included by consumer_test.cmake once the kit is installed into ${prefix}: the C++ examples
# of README.md and the opening examples of the public headers, read from the documents as
# they are now, each built against the installed package and run on the simulators. A
# program must exit 0, and the simulators it used must report what the example promises
# (HAND_SIM_STATE_FILE: every motor and finger disabled at the end).
set(doc ${WORK_DIR}/doc)
file(MAKE_DIRECTORY ${doc}/src)
set(doc_names "")

function(doc_fail what)
  message(FATAL_ERROR "documentation examples: ${what}")
endfunction()

# Writes example `name`: `code` as it stands when it holds a main(), else its #include
# lines first and the rest as the body of main(). `prelude` goes after the includes.
function(doc_write name code prelude)
  string(FIND "${code}" "int main(" has_main)
  if(NOT has_main EQUAL -1)
    file(WRITE ${doc}/src/${name}.cpp "${code}\n")
    return()
  endif()
  set(includes "")
  set(body "")
  string(APPEND code "\n")
  while(NOT code STREQUAL "")
    string(FIND "${code}" "\n" eol)
    string(SUBSTRING "${code}" 0 ${eol} line)
    math(EXPR next "${eol} + 1")
    string(SUBSTRING "${code}" ${next} -1 code)
    if(line MATCHES "^#include")
      string(APPEND includes "${line}\n")
    else()
      string(APPEND body "    ${line}\n")
    endif()
  endwhile()
  file(WRITE ${doc}/src/${name}.cpp "${includes}${prelude}\nint main() {\n${body}}\n")
endfunction()

# Example `name` links `targets` (space-separated); `state` is a regular expression for
# what its simulators report.
function(doc_expect name targets state)
  file(WRITE ${doc}/src/${name}.targets "${targets}")
  file(WRITE ${doc}/src/${name}.state "${state}")
  set(doc_names ${doc_names} ${name} PARENT_SCOPE)
endfunction()

# README.md: every ```cpp block, linked as the text before it says ("link `hand::a
# hand::b`"), else with the logging manager.
file(READ ${SOURCE_DIR}/README.md readme)
set(rest "${readme}")
set(n 0)
set(readme_blocks "")
while(TRUE)
  string(FIND "${rest}" "```cpp\n" at)
  if(at EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${rest}" 0 ${at} before)
  math(EXPR start "${at} + 7")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "\n```" end)
  if(end EQUAL -1)
    doc_fail("README.md: a cpp block is not closed")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} code)
  string(SUBSTRING "${rest}" ${end} -1 rest)
  math(EXPR n "${n} + 1")
  set(name readme_${n})
  set(targets hand::scribeworks)
  if(before MATCHES "\\(link `(hand::[a-z_]+( hand::[a-z_]+)*)`\\)")
    set(targets "${CMAKE_MATCH_1}")
  endif()
  doc_write(${name} "${code}" "")
  # Each simulator the program starts has heard from it and ends with nothing enabled.
  set(state "^")
  if(code MATCHES "TavroSim")
    string(APPEND state "TavroSim motors=[0-9]+ enabled=0 frames=[1-9][0-9]*\n")
  endif()
  if(code MATCHES "KesmarFingers")
    string(APPEND state "KesmarFingers fingers=[0-9]+ enabled=0 commands=[1-9][0-9]*\n")
  endif()
  doc_expect(${name} "${targets}" "${state}$")
  if(code MATCHES "TavroSim")
    set(readme_tavro "${code}")
    string(REPLACE "hand::" "hand-" readme_tavro_modules "${targets}")
  endif()
endwhile()
if(n LESS 3)
  doc_fail("README.md holds ${n} cpp blocks, fewer than the Tavro, Kesmar and logging examples")
endif()

# The headers' opening examples that are programs: the lines "//     code" of the first
# comment. Each case: header, includes, namespace, a statement that sets up what the
# example takes as given (a simulated device for a real one), a literal to replace with
# (a device path for the simulator's), and the state the simulators must end in.
function(doc_header header includes namespace setup replace_from replace_to state)
  file(READ ${SOURCE_DIR}/${header} text)
  string(FIND "${text}" "\n#include" stop)
  if(NOT stop EQUAL -1)
    string(SUBSTRING "${text}" 0 ${stop} text)
  endif()
  set(code "")
  set(seen FALSE)
  string(APPEND text "\n")
  while(NOT text STREQUAL "")
    string(FIND "${text}" "\n" eol)
    string(SUBSTRING "${text}" 0 ${eol} line)
    math(EXPR next "${eol} + 1")
    string(SUBSTRING "${text}" ${next} -1 text)
    if(line MATCHES "^//     ")
      string(SUBSTRING "${line}" 7 -1 line)
      string(APPEND code "${line}\n")
      set(seen TRUE)
    elseif(seen)
      break()
    endif()
  endwhile()
  if(NOT seen)
    doc_fail("${header} opens with no example")
  endif()
  string(REGEX REPLACE "\n+$" "" code "${code}")
  if(NOT replace_from STREQUAL "")
    string(FIND "${code}" "${replace_from}" at)
    if(at EQUAL -1)
      doc_fail("${header}: its example no longer names ${replace_from}")
    endif()
    string(REPLACE "${replace_from}" "${replace_to}" code "${code}")
  endif()
  if(NOT setup STREQUAL "")
    set(code "${setup};\n${code}")
  endif()
  set(prelude "")
  foreach(h IN LISTS includes)
    string(APPEND prelude "#include \"${h}\"\n")
  endforeach()
  string(APPEND prelude "#include \"${header}\"\nusing namespace ${namespace};\n")
  string(REGEX REPLACE "[/.]" "_" name "${header}")
  doc_write(${name} "${code}" "${prelude}")
  doc_expect(${name} "hand::tavro_hand hand::kesmar_hand hand::sim" "${state}")
  set(doc_names ${doc_names} PARENT_SCOPE)
endfunction()

set(tavro_done "^TavroSim motors=15 enabled=0 frames=[1-9][0-9]*\n$")
set(kesmar_done "^KesmarFingers fingers=5 enabled=0 commands=[1-9][0-9]*\n$")
doc_header(hand/tavrohand/tavro_hand.hpp "hand/sim/tavro_sim.hpp" hand::tavrohand
  "hand::sim::TavroSim bus" "\"/dev/ttyUSB0\"" "bus.port()" "${tavro_done}")
# The simulators' own examples only connect: nothing need reach the motors.
set(tavro_idle "^TavroSim motors=15 enabled=0 frames=[0-9]+\n$")
doc_header(hand/sim/tavro_sim.hpp "hand/tavrohand/tavro_hand.hpp" hand::tavrohand "" "" "" "${tavro_idle}")
doc_header(hand/sim/tavro_slcan_bus.hpp "hand/tavrohand/tavro_hand.hpp" hand::tavrohand "" "" "" "${tavro_idle}")
doc_header(hand/kesmarhand/kesmar_hand.hpp "memory;hand/sim/kesmar_fingers.hpp" hand::kesmarhand "" "" "" "${kesmar_done}")
doc_header(hand/kesmarhand/motor.hpp "memory;hand/sim/kesmar_fingers.hpp" hand::kesmarhand "" "" "" "${kesmar_done}")
doc_header(hand/sim/kesmar_fingers.hpp "memory" hand::kesmarhand "" "" ""
  "^KesmarFingers fingers=5 enabled=0 commands=[0-9]+\n$")

# One project, one program per example.
string(CONCAT lists "cmake_minimum_required(VERSION 3.25)\nproject(doc_examples LANGUAGES CXX)\n"
  "set(CMAKE_CXX_STANDARD 20)\nset(CMAKE_CXX_STANDARD_REQUIRED ON)\n"
  "find_package(hand CONFIG REQUIRED COMPONENTS tavro_hand kesmar_hand sim scribeworks)\n")
foreach(name IN LISTS doc_names)
  file(READ ${doc}/src/${name}.targets link)
  string(APPEND lists "add_executable(${name} src/${name}.cpp)\ntarget_link_libraries(${name} PRIVATE ${link})\n")
endforeach()
file(WRITE ${doc}/CMakeLists.txt "${lists}")
run_step("configure the documentation examples" ${CMAKE_COMMAND} -S ${doc} -B ${doc}/build -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=${CONFIG}
  "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run_step("build the documentation examples" ${CMAKE_COMMAND} --build ${doc}/build)

# Runs the command in ARGN with a fresh state file and checks its exit status and that
# file against `state`.
function(doc_run what state)
  set(state_file ${doc}/${what}.state)
  file(REMOVE ${state_file})
  set(ENV{HAND_SIM_STATE_FILE} ${state_file})
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  unset(ENV{HAND_SIM_STATE_FILE})
  set(reported "")
  if(EXISTS ${state_file})
    file(READ ${state_file} reported)
  endif()
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${what}: exit status ${rc} (0 expected)\n${out}\n${err}")
  elseif(NOT reported MATCHES "${state}")
    message(SEND_ERROR "${what}: the simulators ended in\n${reported}\nnot as the example promises (${state})\n${err}")
  endif()
endfunction()

foreach(name IN LISTS doc_names)
  file(READ ${doc}/src/${name}.state state)
  doc_run(${name} "${state}" ${doc}/build/${name})
endforeach()

# The README's command line without CMake, on its Tavro example with the modules of the
# libraries that example says to link.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG AND readme_tavro)
  string(REGEX MATCH "\ng\\+\\+ -std=c\\+\\+20 app\\.cpp [^\n]*" command "${readme}")
  if(NOT command)
    doc_fail("README.md no longer shows the g++ command line with pkg-config")
  endif()
  string(STRIP "${command}" command)
  string(REGEX REPLACE "--libs hand-[a-z_]+" "--libs ${readme_tavro_modules}" command "${command}")
  string(REGEX REPLACE "^g\\+\\+" "${CXX_COMPILER} ${EXTRA_FLAGS}" command "${command}")
  file(MAKE_DIRECTORY ${doc}/pkg-config)
  file(WRITE ${doc}/pkg-config/app.cpp "${readme_tavro}\n")
  file(GLOB pc_dirs ${prefix}/lib*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
  # The command runs the program it built: the state file is that run's.
  doc_run(readme_pkg_config "${tavro_done}" sh -c "cd '${doc}/pkg-config' && ${command}")
endif()
