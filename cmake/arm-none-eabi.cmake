# Toolchain for the S3C44B0X's ARM7TDMI: bare metal, ARM state, no OS.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(NERK_ARM_FLAGS "-mcpu=arm7tdmi -marm -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${NERK_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${NERK_ARM_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${NERK_ARM_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -nostartfiles")
