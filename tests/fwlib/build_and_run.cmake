# Builds tests/fwlib/program, a program of its own for the board, against the
# board-support libraries the way another project would, from a clean
# directory, then runs it on the simulated board and reads its panel.
#
#   cmake -DMODE=install|subdirectory -DFIRMWARE_DIR=<firmware build>
#         -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -DBOARDSIM=<boardsim>
#         -DGENERATOR=<generator> -P build_and_run.cmake
#
# install:      `cmake --install` of the firmware build into a prefix, which
#               is then moved elsewhere before use (a path to where it was
#               installed breaks the build) and whose package files must not
#               name the source or build tree; the program finds the package
#               with find_package and is configured with the toolchain file
#               installed beside it.
# subdirectory: the program adds the source tree with add_subdirectory,
#               configured with the toolchain file of the tree.

include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)
require_vars(MODE FIRMWARE_DIR SOURCE_DIR WORK_DIR BOARDSIM GENERATOR)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(build ${WORK_DIR}/build)

if(MODE STREQUAL "install")
  run(${CMAKE_COMMAND} --install ${FIRMWARE_DIR} --prefix ${WORK_DIR}/staging)
  file(RENAME ${WORK_DIR}/staging ${WORK_DIR}/prefix)
  set(prefix ${WORK_DIR}/prefix)
  file(GLOB_RECURSE package_files ${prefix}/lib/cmake/*)
  foreach(file ${package_files})
    file(READ ${file} text)
    foreach(tree ${SOURCE_DIR} ${FIRMWARE_DIR})
      string(FIND "${text}" "${tree}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${file} names ${tree}: the package is not self-contained")
      endif()
    endforeach()
  endforeach()
  # Configured for the host by mistake, the package says what is missing.
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/fwlib/program
                  -B ${WORK_DIR}/host -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0 OR NOT out MATCHES "CMAKE_TOOLCHAIN_FILE=[^\n]*/arm-none-eabi\\.cmake")
    message(FATAL_ERROR "a host configure should be refused, naming the toolchain file:\n${out}")
  endif()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/fwlib/program -B ${build} -G ${GENERATOR}
      -DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/stm3210e/arm-none-eabi.cmake
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
elseif(MODE STREQUAL "subdirectory")
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/fwlib/program -B ${build} -G ${GENERATOR}
      -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/arm-none-eabi.cmake
      -DSTM3210E_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_BUILD_TYPE=Release)
else()
  message(FATAL_ERROR "MODE must be install or subdirectory, not '${MODE}'")
endif()
run(${CMAKE_COMMAND} --build ${build} --parallel 2)

foreach(output elf bin hex map size.txt)
  if(NOT EXISTS ${build}/own_program.${output})
    message(FATAL_ERROR "the build gave no own_program.${output}")
  endif()
endforeach()
# Added as a subdirectory, the tree gives its libraries only, not its images.
if(MODE STREQUAL "subdirectory" AND EXISTS ${build}/stm3210e/vistaro.elf)
  message(FATAL_ERROR "add_subdirectory built the tree's own images as well")
endif()

# The program's SysTick_Handler, not the start-up's default, fills the slot:
# the linker map's cross references name the defining object first.
file(READ ${build}/own_program.map map)
if(NOT map MATCHES "\nSysTick_Handler +[^\n]*main\\.cpp\\.obj\n")
  message(FATAL_ERROR "SysTick_Handler is not the program's own; see ${build}/own_program.map")
endif()

# On the board: the bring-up must reach main and the panel, and the sensor
# must answer (21.5 degrees C is the 9-bit field 43).
execute_process(COMMAND ${BOARDSIM} --run-for 3s --read-text --temp 21.5 ${build}/own_program.elf
  RESULT_VARIABLE rc OUTPUT_VARIABLE panel ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "boardsim ended with ${rc}:\n${errors}")
endif()
if(NOT panel MATCHES "^Own program *\nRaw 0x002B *\n")
  message(FATAL_ERROR "the panel shows\n${panel}")
endif()
