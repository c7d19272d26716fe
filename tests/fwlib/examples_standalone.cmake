# Every example program (examples/firmware/<name>/) built on its own, as a
# user who copies its directory would: configured against the libraries
# installed from the firmware build, with the toolchain file installed beside
# them. The image must be the one the tree's own build made, byte for byte.
#
#   cmake -DSOURCE_DIR=<tree> -DFIRMWARE_DIR=<firmware build> -DWORK_DIR=<scratch>
#         -DGENERATOR=<generator> -P examples_standalone.cmake

include(${CMAKE_CURRENT_LIST_DIR}/script_support.cmake)
require_vars(SOURCE_DIR FIRMWARE_DIR WORK_DIR GENERATOR)

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${FIRMWARE_DIR} --prefix ${WORK_DIR}/prefix)
set(prefix ${WORK_DIR}/prefix)

file(GLOB examples LIST_DIRECTORIES true ${SOURCE_DIR}/examples/firmware/*)
set(built "")
foreach(dir ${examples})
  if(NOT EXISTS ${dir}/CMakeLists.txt)
    continue()
  endif()
  get_filename_component(name ${dir} NAME)
  set(build ${WORK_DIR}/${name})
  run(${CMAKE_COMMAND} -S ${dir} -B ${build} -G ${GENERATOR}
      -DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/stm3210e/arm-none-eabi.cmake
      -DCMAKE_PREFIX_PATH=${prefix})
  run(${CMAKE_COMMAND} --build ${build} --parallel 2)
  file(SHA256 ${build}/${name}.bin own)
  file(SHA256 ${FIRMWARE_DIR}/examples/${name}.bin tree)
  if(NOT own STREQUAL tree)
    message(FATAL_ERROR "${name} built on its own differs from the tree's ${name}.bin")
  endif()
  list(APPEND built ${name})
endforeach()
if(NOT built)
  message(FATAL_ERROR "no example found under ${SOURCE_DIR}/examples/firmware")
endif()
message(STATUS "built on their own: ${built}")
