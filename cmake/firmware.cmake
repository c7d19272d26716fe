# The firmware half of the tree, cross-compiled for the STM32F103ZE with
# cmake/arm-none-eabi.cmake: the board-support libraries (the stm3210e
# package, cmake/stm3210e-libraries.cmake) and, built on them, the two
# firmware images, vistaro (display showcase) and termaro (temperature
# monitor), and the probe programs of the simulator's tests.
#
#   vistaro = showcase/*.cpp + showcase/foto240x320/*.cpp
#             + stm3210e::board, periph, startup, lcd
#   termaro = thermo/main.cpp
#             + stm3210e::tsensor, board_tsensor, periph, startup, lcd
#
# Each image gives <name>.elf, .bin, .hex, .map and <name>.size.txt.
#
# Added to another project with add_subdirectory, the tree gives only the
# libraries unless STM3210E_IMAGES is set.

set(FW_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
include(${FW_ROOT}/cmake/stm3210e-libraries.cmake)

option(STM3210E_IMAGES "Build vistaro, termaro and the probe programs" ${PROJECT_IS_TOP_LEVEL})
if(NOT STM3210E_IMAGES)
  return()
endif()

# For trying the platform before a unit it needs exists: extra sources (outside
# the tree) linked into both images. Empty in every real build.
set(FW_EXTRA_SOURCES "" CACHE STRING "Extra firmware sources for local experiments")

# An image takes every object of its libraries, in the order given, rather
# than the archive members the linker would pick: the layout of each image,
# and with it where every loop sits against the flash's prefetch buffer, then
# does not depend on which members are pulled in nor in which order.
# --gc-sections still drops what is never called.
function(fw_image name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  set(objects "")
  foreach(lib ${ARG_LIBRARIES})
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_executable(${name} ${ARG_SOURCES} ${objects} ${FW_EXTRA_SOURCES})
  # libm for sin and cos. No syscall stubs are linked on purpose: anything
  # that reaches for the heap (malloc -> _sbrk) or the OS fails to link.
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} m)
  target_include_directories(${name} PRIVATE ${FW_ROOT})
  fw_compile_options(${name})
  target_link_options(${name} PRIVATE
    # All four fonts stay in both images: any caller may switch to one with
    # LCD_SetFont, and the debugger and the simulator's text read-back find
    # their tables by name.
    -Wl,--undefined=Font16x24 -Wl,--undefined=Font12x12
    -Wl,--undefined=Font8x12 -Wl,--undefined=Font8x8
    -Wl,--fatal-warnings)
  stm3210e_image_outputs(${name})
endfunction()

file(GLOB FW_SHOWCASE_SOURCES CONFIGURE_DEPENDS
  ${FW_ROOT}/showcase/*.cpp ${FW_ROOT}/showcase/foto240x320/*.cpp)
fw_image(vistaro
  SOURCES ${FW_SHOWCASE_SOURCES}
  LIBRARIES stm3210e_board stm3210e_periph stm3210e_startup stm3210e_lcd)
fw_image(termaro
  SOURCES ${FW_ROOT}/thermo/main.cpp
  LIBRARIES stm3210e_tsensor stm3210e_board_tsensor stm3210e_periph stm3210e_startup stm3210e_lcd)

# The probe programs the simulator's tests run (tests/probes).
if(EXISTS ${FW_ROOT}/tests/probes/CMakeLists.txt)
  add_subdirectory(${FW_ROOT}/tests/probes ${CMAKE_BINARY_DIR}/probe_build)
endif()

# The example programs users start their own from (examples/firmware), into
# examples/<name>.elf.
if(EXISTS ${FW_ROOT}/examples/firmware/CMakeLists.txt)
  add_subdirectory(${FW_ROOT}/examples/firmware ${CMAKE_BINARY_DIR}/examples)
endif()
