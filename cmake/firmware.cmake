# The two firmware images, vistaro (display showcase) and termaro (temperature
# monitor), cross-compiled for the STM32F103ZE with cmake/arm-none-eabi.cmake.
#
# Sources join by folder, so a new unit needs no edit here:
#   common  = platform/**/*.cpp (start-up, handlers, device header, peripheral
#             library) + lcd/*.cpp (LCD driver and fonts)
#   vistaro = common + showcase/*.cpp + showcase/foto240x320/*.cpp
#   termaro = common + thermo/*.cpp
# The board bring-up (platform/board.cpp) is the one unit that differs between
# the images (termaro's RCC_Config also clocks GPIOB for the sensor bus), so it
# is compiled once per image, with BOARD_TERMARO for termaro.
#
# Each image gives <name>.elf, .bin, .hex, .map and <name>.size.txt.

set(FW_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
set(FW_LINKER_SCRIPT ${FW_ROOT}/platform/stm32f103ze.ld)
set(FW_FLASH_BYTES 524288) # 512 KB at 0x08000000
set(FW_RAM_BYTES 65536)    # 64 KB at 0x20000000

# One optimisation level whatever the build type: the busy-waits and the
# simulator's timings are measured on this code, so a Debug configure must not
# give a different image. -O2 rather than -Os: flash is filled by the three
# photographs (3 x 150 KB) and the fonts, not by code, and the drawing loops
# run per pixel, so speed is what the choice buys; the code stays small either
# way (see the size report).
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

# Everything every firmware unit is compiled and linked with.
add_library(fw_options INTERFACE)
target_compile_definitions(fw_options INTERFACE
  STM32F10X_HD USE_STDPERIPH_DRIVER HSE_VALUE=8000000)
target_include_directories(fw_options INTERFACE
  ${FW_ROOT} ${FW_ROOT}/platform ${FW_ROOT}/lcd)
# The core is named here as well as in the toolchain file, so that a
# CMAKE_<LANG>_FLAGS given on the command line cannot drop it.
target_compile_options(fw_options INTERFACE
  -mcpu=cortex-m3 -mthumb
  -O2 -g
  -Wall -Wextra -Werror
  -ffunction-sections -fdata-sections
  # Keep functions with identical bodies apart: every exception handler must
  # be its own address so that a debugger or the simulator names the one that
  # was entered (the fault handlers and Default_Handler are all "spin here").
  -fno-ipa-icf
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
target_link_options(fw_options INTERFACE
  -mcpu=cortex-m3 -mthumb --specs=nano.specs
  -T${FW_LINKER_SCRIPT}
  # Our own start-up (platform/startup_stm32f10x_hd.cpp) is the reset path:
  # no crt0, no constructor tables.
  -nostartfiles
  -Wl,--gc-sections
  # All four fonts stay in both images: any caller may switch to one with
  # LCD_SetFont, and the debugger and the simulator's text read-back find
  # their tables by name.
  -Wl,--undefined=Font16x24 -Wl,--undefined=Font12x12
  -Wl,--undefined=Font8x12 -Wl,--undefined=Font8x8
  -Wl,--fatal-warnings)
# libm for sin/cos. No syscall stubs are linked on purpose: anything that
# reaches for the heap (malloc -> _sbrk) or the OS fails to link.
target_link_libraries(fw_options INTERFACE m)

file(GLOB_RECURSE FW_PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${FW_ROOT}/platform/*.cpp ${FW_ROOT}/platform/*.c)
list(REMOVE_ITEM FW_PLATFORM_SOURCES ${FW_ROOT}/platform/board.cpp)
file(GLOB FW_LCD_SOURCES CONFIGURE_DEPENDS ${FW_ROOT}/lcd/*.cpp)

# Shared units, compiled once and linked into both images.
add_library(fw_common OBJECT ${FW_PLATFORM_SOURCES} ${FW_LCD_SOURCES})
target_link_libraries(fw_common PUBLIC fw_options)

# For trying the platform before a unit it needs exists: extra sources (outside
# the tree) linked into both images. Empty in every real build.
set(FW_EXTRA_SOURCES "" CACHE STRING "Extra firmware sources for local experiments")

function(fw_image name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEFINES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${FW_ROOT}/platform/board.cpp ${FW_EXTRA_SOURCES})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${FW_LINKER_SCRIPT})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  target_link_libraries(${name} PRIVATE fw_common fw_options)
  target_link_options(${name} PRIVATE
    -Wl,-Map=$<TARGET_FILE_DIR:${name}>/${name}.map,--cref)

  set(elf $<TARGET_FILE:${name}>)
  set(out $<TARGET_FILE_DIR:${name}>/${name})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${out}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex ${elf} ${out}.hex
    COMMAND ${CMAKE_COMMAND} -DSIZE_TOOL=${CMAKE_SIZE} -DELF=${elf}
            -DREPORT=${out}.size.txt -DIMAGE=${name}
            -DFLASH_BYTES=${FW_FLASH_BYTES} -DRAM_BYTES=${FW_RAM_BYTES}
            -P ${FW_ROOT}/cmake/firmware-size.cmake
    BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.hex
               ${CMAKE_CURRENT_BINARY_DIR}/${name}.map ${CMAKE_CURRENT_BINARY_DIR}/${name}.size.txt
    VERBATIM)
endfunction()

file(GLOB FW_SHOWCASE_SOURCES CONFIGURE_DEPENDS
  ${FW_ROOT}/showcase/*.cpp ${FW_ROOT}/showcase/foto240x320/*.cpp)
file(GLOB FW_THERMO_SOURCES CONFIGURE_DEPENDS ${FW_ROOT}/thermo/*.cpp)

fw_image(vistaro SOURCES ${FW_SHOWCASE_SOURCES})
fw_image(termaro SOURCES ${FW_THERMO_SOURCES} DEFINES BOARD_TERMARO)

# The probe programs the simulator's tests run (tests/probes).
if(EXISTS ${FW_ROOT}/tests/probes/CMakeLists.txt)
  add_subdirectory(${FW_ROOT}/tests/probes ${CMAKE_BINARY_DIR}/probe_build)
endif()
