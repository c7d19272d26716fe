# scripts/new-app as a user runs it: the arguments it refuses, then a program
# generated from the template into a clean directory, built against the
# board-support libraries installed from the firmware build (into a prefix
# that is moved before use), and checked on the simulated board by the
# scenario it came with.
#
#   cmake -DSOURCE_DIR=<tree> -DFIRMWARE_DIR=<firmware build> -DWORK_DIR=<scratch>
#         -DBOARDSIM=<boardsim> -DGENERATOR=<generator> -P new_app.cmake

include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)
require_vars(SOURCE_DIR FIRMWARE_DIR WORK_DIR BOARDSIM GENERATOR)

set(new_app ${SOURCE_DIR}/scripts/new-app)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/occupied)
file(WRITE ${WORK_DIR}/occupied/notes.txt "mine\n")
file(WRITE ${WORK_DIR}/a_file "mine\n")

# --help answers with the usage on standard output; an unknown option is
# refused like any other mistake.
execute_process(COMMAND ${new_app} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: new-app NAME \\[DIR\\]\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "new-app --help: expected the usage, got ${rc}:\n${out}${err}")
endif()
execute_process(COMMAND ${new_app} --bogus RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "unknown option --bogus")
  message(FATAL_ERROR "new-app --bogus: expected exit 2 and a line, got ${rc}:\n${out}${err}")
endif()

# Refused: exit status 2, one line on standard error that says why, and
# nothing written. Each case is "NAME|DIR|what the message says".
set(refusals
  "1st_app|${WORK_DIR}/r1|not a plain identifier"
  "my-app|${WORK_DIR}/r2|not a plain identifier"
  "my app|${WORK_DIR}/r3|not a plain identifier"
  "../app|${WORK_DIR}/r4|not a plain identifier"
  "test|${WORK_DIR}/r5|CMake keeps"
  "ok_app|${WORK_DIR}/occupied|exists and is not empty"
  "ok_app|${WORK_DIR}/a_file|exists and is not a directory")
foreach(case ${refusals})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 dir)
  list(GET fields 2 why)
  execute_process(COMMAND ${new_app} ${name} ${dir}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "^new-app: [^\n]*${why}[^\n]*\n$" OR NOT out STREQUAL "")
    message(FATAL_ERROR "new-app '${name}' '${dir}': expected exit 2 and one line "
                        "saying '${why}', got ${rc}:\n${err}${out}")
  endif()
endforeach()
foreach(dir r1 r2 r3 r4 r5)
  if(EXISTS ${WORK_DIR}/${dir})
    message(FATAL_ERROR "a refused new-app created ${WORK_DIR}/${dir}")
  endif()
endforeach()
file(GLOB occupied RELATIVE ${WORK_DIR}/occupied ${WORK_DIR}/occupied/*)
file(READ ${WORK_DIR}/a_file a_file)
if(NOT occupied STREQUAL "notes.txt" OR NOT a_file STREQUAL "mine\n")
  message(FATAL_ERROR "a refused new-app changed what was there: ${occupied}")
endif()

# Generated. The name is longer than the panel's 20-character line, so the
# scenario must look for the part of it the panel shows.
set(name my_first_board_program)
set(app ${WORK_DIR}/app)
run(${new_app} ${name} ${app})
foreach(file main.cpp CMakeLists.txt scenario.yaml README.md)
  if(NOT EXISTS ${app}/${file})
    message(FATAL_ERROR "new-app wrote no ${file}")
  endif()
  file(READ ${app}/${file} text)
  if(text MATCHES "@APP")
    message(FATAL_ERROR "${app}/${file} still has a template placeholder")
  endif()
endforeach()

run(${CMAKE_COMMAND} --install ${FIRMWARE_DIR} --prefix ${WORK_DIR}/staging)
file(RENAME ${WORK_DIR}/staging ${WORK_DIR}/prefix)
set(prefix ${WORK_DIR}/prefix)

# Configured for the host by mistake, the project says how to configure it.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${app} -B ${WORK_DIR}/host -G ${GENERATOR}
                -DCMAKE_PREFIX_PATH=${prefix}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0 OR NOT out MATCHES "CMAKE_TOOLCHAIN_FILE=[^\n]*/arm-none-eabi\\.cmake")
  message(FATAL_ERROR "a host configure should be refused, naming the toolchain file:\n${out}")
endif()

set(build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -S ${app} -B ${build} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/stm3210e/arm-none-eabi.cmake
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${build} --parallel 2)
foreach(output elf bin hex map size.txt)
  if(NOT EXISTS ${build}/${name}.${output})
    message(FATAL_ERROR "the build gave no ${name}.${output}")
  endif()
endforeach()

execute_process(COMMAND ${BOARDSIM} --quiet --no-progress --scenario ${app}/scenario.yaml
                        ${build}/${name}.elf
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "PASS ${name}")
  message(FATAL_ERROR "the generated program fails its own scenario (${rc}):\n${out}")
endif()

# A Debug build compiles the program's own code for the debugger (-Og -g3)
# and still does what its scenario says.
set(debug_build ${WORK_DIR}/build-debug)
run(${CMAKE_COMMAND} -S ${app} -B ${debug_build} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    -DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/stm3210e/arm-none-eabi.cmake
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${debug_build} --parallel 2)
file(READ ${debug_build}/compile_commands.json commands)
if(NOT commands MATCHES "-Og -g3" OR commands MATCHES "-O2")
  message(FATAL_ERROR "a Debug build should compile main.cpp with -Og -g3, not -O2:\n${commands}")
endif()
execute_process(COMMAND ${BOARDSIM} --quiet --no-progress --scenario ${app}/scenario.yaml
                        ${debug_build}/${name}.elf
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "PASS ${name}")
  message(FATAL_ERROR "the Debug build fails the program's scenario (${rc}):\n${out}")
endif()
