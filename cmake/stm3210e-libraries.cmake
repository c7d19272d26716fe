# The board support of the STM3210E-EVAL as static libraries: the stm3210e
# package. vistaro and termaro are built on them (cmake/firmware.cmake), and
# any other program for the board can be, from this tree (add_subdirectory)
# or from an install prefix (find_package(stm3210e)).
#
#   stm3210e::periph   device header stm32f10x.h and the peripheral library
#                      (platform/periph/: rcc, flash, gpio, fsmc, i2c, dma)
#   stm3210e::startup  vector table, reset path, default handlers
#                      (stm32f10x_it) and the linker script
#   stm3210e::board    RCC_Config (72 MHz), GPIO_Config (LEDs), Delay
#   stm3210e::board_tsensor
#                      the same bring-up whose RCC_Config also clocks GPIOB,
#                      the port of the sensor's I2C pins (termaro's)
#   stm3210e::lcd      TFT panel driver on the FSMC and the four fonts
#   stm3210e::tsensor  STLM75 temperature sensor driver on I2C1 with DMA
#
# Each library is one unit of the firmware's design, so a program takes what
# it uses and the linker takes only the archive members it calls. Every
# library carries stm3210e::periph, which sets what all code on the board is
# compiled with (the core, the device, the C++ subset); stm3210e::startup sets
# how a program is linked (linker script, no crt0, newlib-nano).

include(GNUInstallDirs)

set(STM3210E_PACKAGE_VERSION 1.0.0)
set(STM3210E_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/stm3210e)
set(STM3210E_LINKER_SCRIPT_DIR ${CMAKE_INSTALL_LIBDIR}/stm3210e)
set(FW_LINKER_SCRIPT ${FW_ROOT}/platform/stm32f103ze.ld)

# How the libraries themselves are compiled; not passed on to their users.
# One optimisation level whatever the build type: the busy-waits and the
# simulator's timings are measured on this code, so a Debug configure must not
# give a different image. -O2 rather than -Os: flash is filled by the
# photographs and the fonts, not by code, and the drawing loops run per pixel.
# Function and data sections let the linker drop what a program never calls.
# -fno-ipa-icf keeps functions with identical bodies apart: every exception
# handler must be its own address so that a debugger or the simulator names
# the one that was entered (the fault handlers and Default_Handler are all
# "spin here").
foreach(lang C CXX)
  foreach(cfg DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${lang}_FLAGS_${cfg} "")
  endforeach()
endforeach()
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS ON) # gnu++20: inline assembly, attributes
set(CMAKE_C_STANDARD 17)
set(CMAKE_C_EXTENSIONS ON)

function(fw_compile_options target)
  target_compile_options(${target} PRIVATE
    -O2 -g -Wall -Wextra -Werror -ffunction-sections -fdata-sections -fno-ipa-icf)
endfunction()

function(fw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;BASE_DIR" ${ARGN})
  add_library(stm3210e_${name} STATIC ${ARG_SOURCES})
  add_library(stm3210e::${name} ALIAS stm3210e_${name})
  set_target_properties(stm3210e_${name} PROPERTIES EXPORT_NAME ${name})
  # The headers keep their names (#include "stm32f10x.h", "board.h", ...):
  # code written for the images builds unchanged against the installed ones.
  # The include path is named for the install as well as given by the file
  # set, for users whose CMake predates file sets.
  target_sources(stm3210e_${name} PUBLIC
    FILE_SET HEADERS BASE_DIRS ${ARG_BASE_DIR} FILES ${ARG_HEADERS})
  target_include_directories(stm3210e_${name} PUBLIC
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/stm3210e>)
  fw_compile_options(stm3210e_${name})
  if(NOT name STREQUAL "periph")
    target_link_libraries(stm3210e_${name} PUBLIC stm3210e_periph)
  endif()
endfunction()

# ---- stm3210e::periph --------------------------------------------------------
file(GLOB FW_PERIPH_SOURCES CONFIGURE_DEPENDS ${FW_ROOT}/platform/periph/*.cpp)
file(GLOB FW_PERIPH_HEADERS CONFIGURE_DEPENDS ${FW_ROOT}/platform/periph/*.h)
fw_library(periph
  SOURCES ${FW_PERIPH_SOURCES}
  HEADERS ${FW_ROOT}/platform/stm32f10x.h ${FW_PERIPH_HEADERS}
  BASE_DIR ${FW_ROOT}/platform)
# The device line, the use of the peripheral library and the board's 8 MHz
# crystal are compile-time settings of the device header.
target_compile_definitions(stm3210e_periph PUBLIC
  STM32F10X_HD USE_STDPERIPH_DRIVER HSE_VALUE=8000000)
# Thumb-2 on the Cortex-M3, at compile and at link time (where it picks the C
# library variant); named here as well as in the toolchain file, so that a
# CMAKE_<LANG>_FLAGS given on the command line cannot drop it. The C++ subset
# of the firmware: no exceptions or RTTI (there is no unwinder and no heap),
# and no guard or atexit machinery for statics (nothing is constructed or
# destroyed at run time). The headers need C++17 (constexpr constants,
# static_assert without message).
target_compile_options(stm3210e_periph PUBLIC
  -mcpu=cortex-m3 -mthumb
  "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti;-fno-threadsafe-statics;-fno-use-cxa-atexit>")
target_link_options(stm3210e_periph INTERFACE -mcpu=cortex-m3 -mthumb)
target_compile_features(stm3210e_periph PUBLIC cxx_std_17)

# ---- stm3210e::startup -------------------------------------------------------
fw_library(startup
  SOURCES ${FW_ROOT}/platform/startup_stm32f10x_hd.cpp ${FW_ROOT}/platform/stm32f10x_it.cpp
  HEADERS ${FW_ROOT}/platform/stm32f10x_it.h
  BASE_DIR ${FW_ROOT}/platform)
# The memory layout and the reset path belong together: Reset_Handler copies
# and clears what the linker script places. Our start-up is the whole reset
# path (no crt0, no constructor tables); newlib-nano is the C library.
# Nothing refers to the vector table, so it is named as undefined to bring the
# start-up out of its archive. Unused sections are dropped.
target_link_options(stm3210e_startup INTERFACE
  --specs=nano.specs
  "-T$<BUILD_INTERFACE:${FW_LINKER_SCRIPT}>$<INSTALL_INTERFACE:$<INSTALL_PREFIX>/${STM3210E_LINKER_SCRIPT_DIR}/stm32f103ze.ld>"
  -nostartfiles
  -Wl,--undefined=__Vectors
  -Wl,--gc-sections)
set_property(TARGET stm3210e_startup PROPERTY INTERFACE_LINK_DEPENDS
  "$<BUILD_INTERFACE:${FW_LINKER_SCRIPT}>$<INSTALL_INTERFACE:$<INSTALL_PREFIX>/${STM3210E_LINKER_SCRIPT_DIR}/stm32f103ze.ld>")

# ---- stm3210e::board, stm3210e::board_tsensor ----------------------------------
# One source, two archives: the sensor variant's RCC_Config also turns on
# GPIOB's clock, as termaro's always has. A program links the one it wants.
fw_library(board
  SOURCES ${FW_ROOT}/platform/board.cpp
  HEADERS ${FW_ROOT}/platform/board.h
  BASE_DIR ${FW_ROOT}/platform)
fw_library(board_tsensor
  SOURCES ${FW_ROOT}/platform/board.cpp
  HEADERS ${FW_ROOT}/platform/board.h
  BASE_DIR ${FW_ROOT}/platform)
target_compile_definitions(stm3210e_board_tsensor PRIVATE BOARD_SENSOR_PORT_CLOCK)

# ---- stm3210e::lcd -----------------------------------------------------------
file(GLOB FW_LCD_SOURCES CONFIGURE_DEPENDS ${FW_ROOT}/lcd/*.cpp)
file(GLOB FW_LCD_HEADERS CONFIGURE_DEPENDS ${FW_ROOT}/lcd/*.h)
fw_library(lcd
  SOURCES ${FW_LCD_SOURCES}
  HEADERS ${FW_LCD_HEADERS}
  BASE_DIR ${FW_ROOT}/lcd)

# ---- stm3210e::tsensor -------------------------------------------------------
# The driver's units live beside termaro's main in thermo/.
fw_library(tsensor
  SOURCES ${FW_ROOT}/thermo/stm3210e_eval.cpp ${FW_ROOT}/thermo/stm3210e_eval_i2c_tsensor.cpp
  HEADERS ${FW_ROOT}/thermo/stm3210e_eval.h ${FW_ROOT}/thermo/stm3210e_eval_i2c_tsensor.h
  BASE_DIR ${FW_ROOT}/thermo)

# ---- Installation: `cmake --install <build> --prefix <dir>` --------------------
#   include/stm3210e/          the headers, under the names the firmware uses
#   lib/libstm3210e_*.a        the libraries
#   lib/stm3210e/              the linker script
#   lib/cmake/stm3210e/        package config, imported targets, the toolchain
#                              file and the image-outputs helper
set(FW_LIBRARIES periph startup board board_tsensor lcd tsensor)
list(TRANSFORM FW_LIBRARIES PREPEND stm3210e_ OUTPUT_VARIABLE FW_LIBRARY_TARGETS)
install(TARGETS ${FW_LIBRARY_TARGETS} EXPORT stm3210e-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/stm3210e)
install(EXPORT stm3210e-targets NAMESPACE stm3210e:: DESTINATION ${STM3210E_CMAKE_DIR})
install(FILES ${FW_LINKER_SCRIPT} DESTINATION ${STM3210E_LINKER_SCRIPT_DIR})

include(CMakePackageConfigHelpers)
configure_package_config_file(${FW_ROOT}/cmake/stm3210e-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/stm3210e-config.cmake
  INSTALL_DESTINATION ${STM3210E_CMAKE_DIR}
  PATH_VARS STM3210E_LINKER_SCRIPT_DIR STM3210E_CMAKE_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/stm3210e-config-version.cmake
  VERSION ${STM3210E_PACKAGE_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/stm3210e-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/stm3210e-config-version.cmake
  ${FW_ROOT}/cmake/arm-none-eabi.cmake
  ${FW_ROOT}/cmake/stm3210e-image.cmake
  ${FW_ROOT}/cmake/firmware-size.cmake
  DESTINATION ${STM3210E_CMAKE_DIR})

include(${FW_ROOT}/cmake/stm3210e-image.cmake)
