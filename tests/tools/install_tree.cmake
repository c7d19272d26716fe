# `cmake --install` of the host build into a clean prefix, as a user installs
# boardsim: every part in its place, the installed programs run from there
# (boardsim on an image, stm3210e-new-app from the installed template), and
# the manual page reads.
#
#   cmake -DBUILD_DIR=<host build> -DWORK_DIR=<scratch> -DIMAGE=<elf> -P install_tree.cmake

foreach(v BUILD_DIR WORK_DIR IMAGE)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${err}")
endif()

foreach(f bin/boardsim bin/stm3210e-new-app share/man/man1/boardsim.1
          share/doc/boardsim/boardsim.txt share/stm3210e/template/main.cpp.in
          lib/libstm3210e_periph.a lib/cmake/stm3210e/stm3210e-config.cmake
          include/stm3210e/stm32f10x.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "${f} is not installed")
  endif()
endforeach()

# The prefix is moved before use: nothing in it may point back at the build.
file(RENAME ${prefix} ${WORK_DIR}/moved)
set(prefix ${WORK_DIR}/moved)
execute_process(COMMAND ${prefix}/bin/boardsim --quiet --fail-serial panic --timeout 10ms ${IMAGE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed boardsim: exit ${rc}: ${err}")
endif()
execute_process(COMMAND ${prefix}/bin/stm3210e-new-app my_app ${WORK_DIR}/my_app
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK_DIR}/my_app/main.cpp)
  message(FATAL_ERROR "the installed stm3210e-new-app: exit ${rc}: ${err}")
endif()
file(READ ${prefix}/share/man/man1/boardsim.1 man)
foreach(want [[\-\-expect\-serial]] [[\-\-serial]] "Exit status")
  string(FIND "${man}" "${want}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the manual page does not mention ${want}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
