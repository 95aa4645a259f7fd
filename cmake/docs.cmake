# SPDX-License-Identifier: Apache-2.0
# What the packages carry besides the programs: man pages made at build time
# from each program's own --help (scripts/manpage.sh, with help2man), bash
# completion, and the README, docs and examples under share/doc.
include(GNUInstallDirs)
find_program(TARVIK_HELP2MAN help2man)

# tarvik_manpage(TARGET "summary" [COMMAND...]): TARGET.1 in the build tree,
# installed with the tools. A program of its own (a gateway) adds one call.
function(tarvik_manpage target summary)
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT TARVIK_HELP2MAN)
    message(STATUS "help2man not found: no man page for ${target} (scripts/install-deps.sh base)")
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
  set(deps ${target} ${PROJECT_SOURCE_DIR}/scripts/manpage.sh)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/man/${target}.extra)
    list(APPEND deps ${PROJECT_SOURCE_DIR}/docs/man/${target}.extra)
  endif()
  # Compressed as Debian installs man pages (-n: the same bytes every build).
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/manpage.sh $<TARGET_FILE:${target}> ${page} ${PROJECT_VERSION}
            "${summary}" ${ARGN}
    COMMAND sh -c "gzip -9nc '${page}' > '${page}.gz'"
    DEPENDS ${deps}
    VERBATIM)
  add_custom_target(${target}-manpage ALL DEPENDS ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()

tarvik_manpage(tarvik-host "show, read, write, log and trace a controller's variables through the Tarvik driver"
  watch read write trace log scan bridge)
tarvik_manpage(tarvik-sim "controller simulator for the Tarvik driver")
# A program that lands later (the gateway) adds its own line here, e.g.
#   tarvik_manpage(tarvik-gateway "one line of what it does")
# and, if it has commands, names them after the summary.

# Completion reads the options from --help as it goes, so it never lags
# behind a program; one script serves every program it names.
foreach(tool tarvik-host tarvik-sim tarvik-gateway)
  if(TARGET ${tool})
    install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/tarvik.bash
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME ${tool} COMPONENT tools)
  endif()
endforeach()

# Documentation: the user's side with the tools, the integrator's with the
# development files.
if(TARVIK_TOOLS)
  set(_tools_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/tarvik-tools)
  file(GLOB _docs ${PROJECT_SOURCE_DIR}/docs/*.md)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${_docs} DESTINATION ${_tools_doc} COMPONENT tools)
  file(GLOB _examples ${PROJECT_SOURCE_DIR}/examples/*.json)
  install(FILES ${_examples} DESTINATION ${_tools_doc}/examples COMPONENT tools)
endif()
set(_dev_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/libtarvik-dev)
install(FILES ${PROJECT_SOURCE_DIR}/docs/host-integration.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
  ${PROJECT_SOURCE_DIR}/docs/abi-i386.md DESTINATION ${_dev_doc} COMPONENT devel)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/minimal-host ${PROJECT_SOURCE_DIR}/examples/host-project
  DESTINATION ${_dev_doc}/examples COMPONENT devel)
