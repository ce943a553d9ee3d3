# vk_add_program(<name>)
#
# Declares one program of bin/: programs/<name>/main.cpp with the statements
# of programs/<name>/__main__.py embedded as k<Name>Statements, linked with
# the shared embedding host (vk_host) and put into ${VK_BIN_OUTPUT_DIR}.
# The shared libpython is found through the rpath.
function(vk_add_program name)
  string(SUBSTRING ${name} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${name} 1 -1 rest)
  set(statements ${CMAKE_SOURCE_DIR}/programs/${name}/__main__.py)
  set(generated_dir ${CMAKE_BINARY_DIR}/generated/${name})
  set(header ${generated_dir}/${name}_statements.h)
  set(embed ${CMAKE_SOURCE_DIR}/programs/host/embed_statements.cmake)
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated_dir}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${statements} -DOUTPUT=${header}
            -DSYMBOL=k${first}${rest}Statements -P ${embed}
    DEPENDS ${statements} ${embed}
    COMMENT "Embedding the statements of ${name}")
  add_executable(${name} programs/${name}/main.cpp ${header})
  target_include_directories(${name} PRIVATE ${generated_dir})
  target_link_libraries(${name} PRIVATE vk_host)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${VK_BIN_OUTPUT_DIR}
    BUILD_RPATH "${Python_LIBRARY_DIRS}")
  if(WIN32)
    target_sources(${name} PRIVATE programs/host/app.manifest)
  endif()
endfunction()
