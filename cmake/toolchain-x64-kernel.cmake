# x86_64 kernel mode: the production vkdrv.sys and vkwdm.sys, linked against
# the real import libraries (native subsystem, no C runtime, entry DriverEntry).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VK_TRIPLE x86_64-w64-mingw32)
set(VK_FLAVOUR kernel64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
