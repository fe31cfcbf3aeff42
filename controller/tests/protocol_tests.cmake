# The device-control protocol, spoken by a user-mode program through the
# bridge to the controller driver on the machine in the same process.
# protocol_machine.cpp is the machine's side, built as kernel-side test
# code; the rest sees only user-mode headers.
if(TARGET rigbridge AND TARGET rigmachine AND TARGET vkdrv_rig)
  vk_test(vkdrv_protocol_test
    SOURCES
      protocol_machine.cpp
      protocol_test.cpp
      protocol_commands_test.cpp
      protocol_record_test.cpp
      protocol_mapping_test.cpp
      protocol_buffer_test.cpp
      protocol_lifetime_test.cpp
    LIBS rigbridge rigmachine rigkrnl)
  set_source_files_properties(protocol_machine.cpp PROPERTIES
    COMPILE_DEFINITIONS "${VK_KERNEL_DEFS};VK_KERNEL_CODE"
    COMPILE_OPTIONS "-Wno-unknown-pragmas;-Wno-multichar;-fno-strict-aliasing;-isystem;${VK_DDK_INCLUDE}")
  add_dependencies(vkdrv_protocol_test vkdrv_rig)
endif()
