# vk_add_module(<name> <sources...>)
#
# Makes the extension module <name> (PyInit_<name>) from its sources, links
# the shared helpers of common/ (vk_common) and puts the module into the tool
# directory ${VK_TOOLS_OUTPUT_DIR}, where every tool of this build is found.
# Each module links its own copy of vk_common, so what common/ keeps per
# module (the module object captured at load) is never shared between them.
function(vk_add_module name)
  pybind11_add_module(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE vk_common)
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${VK_TOOLS_OUTPUT_DIR})
endfunction()
