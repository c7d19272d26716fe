# Cross toolchain for the STM32F103ZE (Cortex-M3) with Debian's
# arm-none-eabi-gcc 12 and newlib-nano (packages gcc-arm-none-eabi,
# libnewlib-arm-none-eabi, libstdc++-arm-none-eabi-newlib).
#
# Pass it as -DCMAKE_TOOLCHAIN_FILE when configuring this tree's firmware or
# any project that uses the board-support libraries; the stm3210e package
# installs it beside its config (lib/cmake/stm3210e/arm-none-eabi.cmake).
#
# Only the target and the tools are named here; what code for the board is
# compiled and linked with (core, device, C++ subset, linker script) comes
# with the libraries' targets (cmake/stm3210e-libraries.cmake).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy for the firmware images")
set(CMAKE_OBJDUMP arm-none-eabi-objdump CACHE FILEPATH "objdump for the firmware images")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size for the firmware images")

# A bare-metal executable cannot link without our linker script and start-up,
# so the compiler checks build a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The core: Thumb-2 on the Cortex-M3. stm3210e::periph repeats it on every
# target built on the libraries, and stm3210e::startup adds the C library
# variant (newlib-nano).
set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-m3 -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-m3 -mthumb")
set(CMAKE_ASM_FLAGS_INIT "-mcpu=cortex-m3 -mthumb")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-mcpu=cortex-m3 -mthumb")

# Headers and libraries come from the cross toolchain only, never the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
