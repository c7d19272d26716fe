# ---- What `cmake --install <build> --prefix <dir>` puts in place ------------
#   bin/boardsim                  the simulator
#   bin/stm3210e-new-app          scripts/new-app: a program of one's own
#   share/man/man1/boardsim.1     its manual page, made from --help
#   share/doc/boardsim/           --help as text, the README
#   share/stm3210e/template/      the template stm3210e-new-app starts from
# and the board-support libraries, their headers and CMake package, installed
# from the firmware build (see cmake/stm3210e-libraries.cmake).
include(GNUInstallDirs)

install(TARGETS boardsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/new-app DESTINATION ${CMAKE_INSTALL_BINDIR}
  RENAME stm3210e-new-app)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/firmware/template/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/stm3210e/template)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/boardsim)

# The help text and the manual page are made from the program itself, so
# they never drift from its options.
set(BOARDSIM_HELP ${CMAKE_BINARY_DIR}/boardsim-help.txt)
set(BOARDSIM_MAN ${CMAKE_BINARY_DIR}/boardsim.1)
find_program(HELP2MAN help2man)
set(man_commands COMMAND $<TARGET_FILE:boardsim> --help > ${BOARDSIM_HELP})
if(HELP2MAN)
  list(APPEND man_commands COMMAND ${HELP2MAN} --no-info --section 1
    --name "run STM3210E-EVAL firmware on a simulated board" --output ${BOARDSIM_MAN}
    $<TARGET_FILE:boardsim>)
else()
  message(STATUS "help2man not found: no manual page, only boardsim-help.txt")
endif()
add_custom_command(OUTPUT ${BOARDSIM_HELP} ${BOARDSIM_MAN} ${man_commands}
  DEPENDS boardsim COMMENT "boardsim's help text and manual page" VERBATIM)
add_custom_target(boardsim-manual ALL DEPENDS ${BOARDSIM_HELP})
install(FILES ${BOARDSIM_HELP} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/boardsim RENAME boardsim.txt)
if(HELP2MAN)
  install(FILES ${BOARDSIM_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The libraries come from the firmware's own build tree, into the same prefix
# (DESTDIR included) at install time.
install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" --install \"${FIRMWARE_DIR}\"
                              --prefix \"\${CMAKE_INSTALL_PREFIX}\"
                              RESULT_VARIABLE rc)
              if(NOT rc EQUAL 0)
                message(FATAL_ERROR \"installing the board-support libraries failed\")
              endif()")
