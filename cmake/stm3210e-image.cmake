# Board images: what turns a linked program into something to flash.
#
#   stm3210e_image_outputs(<target>)
#
# gives the executable the .elf suffix and, after each link, writes beside it
# <name>.bin (raw flash contents from 0x08000000, for the ST-LINK utility or
# a plain `st-flash write`), <name>.hex (Intel HEX), <name>.map (linker map
# with cross references) and <name>.size.txt (flash and RAM use against the
# STM32F103ZE's 512 KB and 64 KB, also printed during the build).
#
# Used by this tree's own images and installed with the stm3210e package, so a
# program of one's own on the board gets the same outputs.

function(stm3210e_image_outputs target)
  set(elf $<TARGET_FILE:${target}>)
  set(out $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>)
  # Where the files land, for the build tool's list of what the link writes:
  # the executable's directory, which CMAKE_RUNTIME_OUTPUT_DIRECTORY may set.
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    set(dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set_target_properties(${target} PROPERTIES SUFFIX ".elf")
  target_link_options(${target} PRIVATE "-Wl,-Map=${out}.map,--cref")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${out}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex ${elf} ${out}.hex
    COMMAND ${CMAKE_COMMAND} -DSIZE_TOOL=${CMAKE_SIZE} -DELF=${elf}
            -DREPORT=${out}.size.txt -DIMAGE=${target}
            -DFLASH_BYTES=524288 -DRAM_BYTES=65536
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/firmware-size.cmake
    BYPRODUCTS ${dir}/${target}.bin ${dir}/${target}.hex ${dir}/${target}.map ${dir}/${target}.size.txt
    VERBATIM)
endfunction()
