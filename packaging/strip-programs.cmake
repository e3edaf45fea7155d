# Run by CPack on the staged files before it packs them: the programs are stripped as
# dh_strip strips them, of their symbols and of the compiler's .comment and .note
# sections, which a package has no use for.
find_program(_strip NAMES strip REQUIRED)
file(GLOB _programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
if(NOT _programs)
  message(FATAL_ERROR "no programs staged in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin")
endif()
foreach(_p ${_programs})
  execute_process(COMMAND ${_strip} --remove-section=.comment --remove-section=.note --strip-unneeded ${_p}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
