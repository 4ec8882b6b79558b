# Included by consumer_test.cmake once the kit is installed into ${prefix}: the C++ examples
# of README.md and the opening examples of the public headers, read from the documents as
# they are now, each built against the installed package and run on the simulators. A
# program must exit 0, and the simulators it used must report what the example promises
# (HAND_SIM_STATE_FILE: every motor and finger disabled at the end).
set(doc ${WORK_DIR}/doc)
file(MAKE_DIRECTORY ${doc}/src)
set(doc_names "")

# Takes the first line of the text in variable `text_var` off into `line_var`.
macro(doc_pop_line text_var line_var)
  string(FIND "${${text_var}}" "\n" doc_eol)
  string(SUBSTRING "${${text_var}}" 0 ${doc_eol} ${line_var})
  math(EXPR doc_next "${doc_eol} + 1")
  string(SUBSTRING "${${text_var}}" ${doc_next} -1 ${text_var})
endmacro()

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
    doc_pop_line(code line)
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

# README.md: every ```cpp block, linked as the nearest text before it says ("link `hand::a
# hand::b`"), else with the logging manager.
file(READ ${SOURCE_DIR}/README.md readme)
set(rest "${readme}")
set(n 0)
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
  string(REGEX MATCHALL "\\(link `hand::[a-z_]+( hand::[a-z_]+)*`\\)" links "${before}")
  if(links)
    list(GET links -1 link)
    string(REGEX REPLACE "^\\(link `(.*)`\\)$" "\\1" targets "${link}")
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
    set(readme_tavro_name ${name})
  endif()
endwhile()
if(n LESS 3)
  doc_fail("README.md holds ${n} cpp blocks, fewer than the Tavro, Kesmar and logging examples")
endif()

# The headers' opening examples that are programs: the lines "//     code" of the first
# comment. Each case: header, includes, namespace, a statement that sets up what the
# example takes as given (a simulated device for a real one), a literal to replace with
# (a device path for the simulator's), the state the simulators must end in, and the
# targets to link when not the hands and their simulators.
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
    doc_pop_line(text line)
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
  set(targets hand::tavro_hand hand::kesmar_hand hand::sim)
  if(ARGN)
    set(targets ${ARGN})
  endif()
  string(JOIN " " targets ${targets})
  doc_expect(${name} "${targets}" "${state}")
  set(doc_names ${doc_names} PARENT_SCOPE)
endfunction()

set(tavro_done "^TavroSim motors=15 enabled=0 frames=[1-9][0-9]*\n$")
set(kesmar_done "^KesmarFingers fingers=5 enabled=0 commands=[1-9][0-9]*\n$")
doc_header(hand/tavrohand/tavro_hand.hpp "atomic;csignal;hand/sim/tavro_sim.hpp" hand::tavrohand
  "hand::sim::TavroSim bus" "\"/dev/ttyUSB0\"" "bus.port()" "${tavro_done}")
# The simulators' own examples only connect: nothing need reach the motors.
set(tavro_idle "^TavroSim motors=15 enabled=0 frames=[0-9]+\n$")
doc_header(hand/sim/tavro_sim.hpp "hand/tavrohand/tavro_hand.hpp" hand::tavrohand "" "" "" "${tavro_idle}")
doc_header(hand/sim/tavro_slcan_bus.hpp "hand/tavrohand/tavro_hand.hpp" hand::tavrohand "" "" "" "${tavro_idle}")
doc_header(hand/kesmarhand/kesmar_hand.hpp "memory;hand/sim/kesmar_fingers.hpp" hand::kesmarhand "" "" "" "${kesmar_done}")
doc_header(hand/kesmarhand/motor.hpp "memory;hand/sim/kesmar_fingers.hpp" hand::kesmarhand "" "" "" "${kesmar_done}")
doc_header(hand/sim/kesmar_fingers.hpp "memory" hand::kesmarhand "" "" ""
  "^KesmarFingers fingers=5 enabled=0 commands=[0-9]+\n$")
# The kinematics examples start no simulator.
doc_header(hand/kesmarhand/kh_global_kinematic.hpp "" hand::kesmarhand "" "" "" "^$" hand::kh_global_kinematic)
doc_header(hand/tavrohand/tavrohand_global_kinematic.hpp "" hand::tavrohand "" "" "" "^$"
  hand::tavrohand_global_kinematic)
doc_header(hand/tavrohand/coupledlink.hpp "" hand::tavrohand "" "" "" "^$" hand::coupledlink)
doc_header(hand/sim/slcan_adapter.hpp "hand/can_utils/slcan/slcan.hpp" hand::can_utils::slcan "" "" "" "^$"
  hand::slcan hand::sim)

# One project, one program per example.
string(CONCAT lists "cmake_minimum_required(VERSION 3.25)\nproject(doc_examples LANGUAGES CXX)\n"
  "set(CMAKE_CXX_STANDARD 20)\nset(CMAKE_CXX_STANDARD_REQUIRED ON)\n"
  "find_package(hand CONFIG REQUIRED COMPONENTS tavro_hand kesmar_hand sim scribeworks kh_global_kinematic\n"
  "  tavrohand_global_kinematic coupledlink slcan busgate)\n")
foreach(name IN LISTS doc_names)
  file(READ ${doc}/src/${name}.targets link)
  string(APPEND lists "add_executable(${name} src/${name}.cpp)\ntarget_link_libraries(${name} PRIVATE ${link})\n")
endforeach()
# A bus whose motors never answer, for the README's Tavro program to be pointed at.
string(APPEND lists "add_executable(silent_bus ${CMAKE_CURRENT_LIST_DIR}/silent_bus.cpp)\n"
  "target_link_libraries(silent_bus PRIVATE hand::sim)\n")
file(WRITE ${doc}/CMakeLists.txt "${lists}")
build_against_prefix("the documentation examples" ${doc} ${doc}/build)

# Runs the command in ARGN with a fresh state file and checks its exit status and that
# file against `state`.
function(doc_run what state)
  set(state_file ${doc}/${what}.state)
  file(REMOVE ${state_file})
  set(ENV{HAND_SIM_STATE_FILE} ${state_file})
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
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

# The README's Tavro program stopped by a signal mid-move (after its first step was read
# back, before its last): it exits 0 and the simulator, which reads all that was written
# before it reports, ends with no motor enabled.
if(NOT readme_tavro_name)
  doc_fail("README.md has no Tavro example")
endif()
foreach(signal INT TERM)
  set(out ${doc}/signal-${signal}.out)
  # A script starts its background programs with SIGINT ignored; a terminal's Ctrl-C
  # finds it at its default, as env sets it here.
  string(CONCAT script
    "env --default-signal=INT,TERM '${doc}/build/${readme_tavro_name}' > '${out}' & pid=$!\n"
    "i=0\n"
    "until grep -q 'index MCP_2 at' '${out}'; do\n"
    "  kill -0 $pid 2>/dev/null || { echo 'ended before its first step'; exit 91; }\n"
    "  i=$((i + 1)); if [ $i -gt 1200 ]; then kill -KILL $pid; echo 'no step in 60 s'; exit 92; fi\n"
    "  sleep 0.05\n"
    "done\n"
    "kill -${signal} $pid\n"
    "wait $pid; rc=$?\n"
    "[ $rc -eq 0 ] || { echo \"exit status $rc\"; exit $rc; }\n"
    "steps=$(grep -c 'index MCP_2 at' '${out}')\n"
    "[ $steps -lt 100 ] || { echo 'the move ended before the signal came'; exit 93; }\n")
  # A file, not sh -c: the script's semicolons would split the command into a list.
  file(WRITE ${doc}/signal-${signal}.sh "${script}")
  doc_run(readme_signal_${signal} "${tavro_done}" sh ${doc}/signal-${signal}.sh)
endforeach()

# The README's Tavro program given a port where no motor answers (a hand without power, a
# wrong baud rate): it says so on standard error and exits non-zero, and the bus it was
# given received its reads. Fifos hand the bus's port over and end the bus once the
# program has ended.
string(CONCAT script
  "cd '${doc}' && rm -f silent.in silent.out && mkfifo silent.in silent.out || exit 90\n"
  "'${doc}/build/silent_bus' < silent.in > silent.out & bus=$!\n"
  "exec 3> silent.in 4< silent.out\n"
  "read -r port <&4 || { echo 'the silent bus gave no port'; exit 91; }\n"
  "'${doc}/build/${readme_tavro_name}' \"$port\" > silent-run.out 2> silent-run.err; rc=$?\n"
  "exec 3>&-\n"
  "wait $bus\n"
  "exec 4<&-\n"
  "[ $rc -ne 0 ] || { echo 'exit status 0 where no motor answered'; cat silent-run.out silent-run.err; exit 92; }\n"
  "grep -qF \"no motor answered on $port: check power, cable and baud rate\" silent-run.err ||\n"
  "  { echo \"exit status $rc, but no word of the silent motors on standard error:\"; cat silent-run.err; exit 93; }\n")
file(WRITE ${doc}/silent-port.sh "${script}")
doc_run(readme_silent_port "${tavro_done}" sh ${doc}/silent-port.sh)

# The README's command line without CMake, as written, on its Tavro example.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG AND readme_tavro)
  string(REGEX MATCH "\ng\\+\\+ -std=c\\+\\+20 app\\.cpp [^\n]*" command "${readme}")
  if(NOT command)
    doc_fail("README.md no longer shows the g++ command line with pkg-config")
  endif()
  string(STRIP "${command}" command)
  string(REGEX REPLACE "^g\\+\\+" "${CXX_COMPILER} ${EXTRA_FLAGS}" command "${command}")
  file(MAKE_DIRECTORY ${doc}/pkg-config)
  file(WRITE ${doc}/pkg-config/app.cpp "${readme_tavro}\n")
  file(GLOB pc_dirs ${prefix}/lib*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${pc_dirs}")
  # The command runs the program it built: the state file is that run's.
  doc_run(readme_pkg_config "${tavro_done}" sh -c "cd '${doc}/pkg-config' && ${command}")
endif()
