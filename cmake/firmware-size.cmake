# Size report of one firmware image, run after each link:
#   cmake -DSIZE_TOOL=arm-none-eabi-size -DELF=x.elf -DREPORT=x.size.txt
#         -DIMAGE=x -DFLASH_BYTES=524288 -DRAM_BYTES=65536 -P firmware-size.cmake
#
# text = code, constants and the vector table; data = initialised variables,
# which take room in flash (their initial values) and in RAM; bss = zeroed
# variables plus the heap and stack reservations. So flash used is text + data
# and RAM used is data + bss.
execute_process(COMMAND ${SIZE_TOOL} -B -d ${ELF}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SIZE_TOOL} failed on ${ELF}")
endif()
string(REGEX MATCH "\n[ \t]*([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)" row "${out}")
if(NOT row)
  message(FATAL_ERROR "cannot read the size of ${ELF}:\n${out}")
endif()
set(text ${CMAKE_MATCH_1})
set(data ${CMAKE_MATCH_2})
set(bss ${CMAKE_MATCH_3})
math(EXPR flash "${text} + ${data}")
math(EXPR ram "${data} + ${bss}")

# Percentages with one decimal, in integer arithmetic.
function(percent used total var)
  math(EXPR tenths "(${used} * 1000 + ${total} / 2) / ${total}")
  math(EXPR whole "${tenths} / 10")
  math(EXPR frac "${tenths} % 10")
  set(${var} "${whole}.${frac}%" PARENT_SCOPE)
endfunction()
percent(${flash} ${FLASH_BYTES} flash_pct)
percent(${ram} ${RAM_BYTES} ram_pct)
math(EXPR flash_kb "${FLASH_BYTES} / 1024")
math(EXPR ram_kb "${RAM_BYTES} / 1024")

set(report "${IMAGE}: text ${text}  data ${data}  bss ${bss}
${IMAGE}: flash ${flash} of ${FLASH_BYTES} bytes (${flash_kb} KB), ${flash_pct}
${IMAGE}: RAM   ${ram} of ${RAM_BYTES} bytes (${ram_kb} KB), ${ram_pct}
")
file(WRITE ${REPORT} "${report}")
message("${report}")
