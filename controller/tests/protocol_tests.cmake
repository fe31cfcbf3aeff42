# The device-control protocol, spoken by a user-mode program through the
# bridge to the controller driver on the machine in the same process.
# protocol_machine.cpp is the machine's side, built as kernel-side test
# code; the rest sees only user-mode headers.
if(VK_FLAVOUR STREQUAL "user64")
  vk_test(vkdrv_protocol_test
    SOURCES
      protocol_machine.cpp
      protocol_blocks.cpp
      protocol_test.cpp
      protocol_commands_test.cpp
      protocol_record_test.cpp
      protocol_mapping_test.cpp
      protocol_buffer_test.cpp
      protocol_lifetime_test.cpp
      protocol_direct_test.cpp
      protocol_channels_test.cpp
    LIBS rigbridge vk_test_vkdrv rigkrnl)
  vk_kernel_side_sources(SOURCES protocol_machine.cpp KERNEL_CODE)
  add_dependencies(vkdrv_protocol_test vkdrv_rig)
endif()

# The same from a 32-bit program, as the panel is: the machine program of
# the 64-bit tree serves it over the bridge's pipe.
if(VK_FLAVOUR STREQUAL "user32")
  vk_test(vkdrv_protocol32_test
    SOURCES
      protocol_blocks.cpp
      protocol32_test.cpp
      ${CMAKE_SOURCE_DIR}/rig/hosts/vkmachine/tests/machine_process.cpp
    LIBS rigbridge setupapi)
  target_compile_definitions(vkdrv_protocol32_test PRIVATE VK_MACHINE_DIR="${VK_X64_BIN}")
  vk_pool_tags(vkdrv_protocol32_test)
  set_tests_properties(vkdrv_protocol32_test PROPERTIES TIMEOUT 300)
endif()
