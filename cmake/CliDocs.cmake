# Man pages and bash completion files of the programs, made at build time from
# their own --help (help2man, and cmake/cli_docs.py for the commands' pages and
# the completion), installed where man and bash-completion look:
#   share/man/man1/<program>.1.gz
#   share/bash-completion/completions/<program>
# A cross build cannot run its programs, so it has neither.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
find_program(MORVATH_HELP2MAN help2man)
find_program(MORVATH_GZIP gzip)
find_package(Python3 COMPONENTS Interpreter)
if(NOT MORVATH_HELP2MAN OR NOT MORVATH_GZIP OR NOT Python3_Interpreter_FOUND)
  message(WARNING "help2man, gzip or python3 is missing (run scripts/install-deps.sh): no man pages or completion")
  return()
endif()

set(_morvath_docs_dir ${CMAKE_BINARY_DIR}/cli-docs)
set(_morvath_docs_script ${PROJECT_SOURCE_DIR}/cmake/cli_docs.py)
set(MORVATH_NAME_scenehost "run the Morvath scene-export plug-ins on scene files")
set(MORVATH_NAME_mobtool "inspect, check and view the Morvath pipeline's .mot, .mob and .MSK files")
set(MORVATH_NAME_mot2mob "convert a Morvath object text file (.mot) into a binary object file (.mob)")
set(_morvath_docs_outputs)
foreach(program IN ITEMS scenehost mobtool mot2mob)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(man ${_morvath_docs_dir}/man1/${program}.1)
  set(completion ${_morvath_docs_dir}/completions/${program})
  add_custom_command(OUTPUT ${man}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_morvath_docs_dir}/man1
    COMMAND ${Python3_EXECUTABLE} ${_morvath_docs_script} man-include $<TARGET_FILE:${program}> ${man}.h2m
    COMMAND ${MORVATH_HELP2MAN} --no-info --section=1 "--name=${MORVATH_NAME_${program}}"
      --include=${man}.h2m --output=${man} $<TARGET_FILE:${program}>
    COMMAND ${Python3_EXECUTABLE} ${_morvath_docs_script} man-sections ${man}
    COMMAND ${MORVATH_GZIP} -9nf ${man}
    DEPENDS ${program} ${_morvath_docs_script}
    COMMENT "Man page of ${program}"
    VERBATIM)
  add_custom_command(OUTPUT ${completion}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_morvath_docs_dir}/completions
    COMMAND ${Python3_EXECUTABLE} ${_morvath_docs_script} completion $<TARGET_FILE:${program}> ${completion}
    DEPENDS ${program} ${_morvath_docs_script}
    COMMENT "Bash completion of ${program}"
    VERBATIM)
  list(APPEND _morvath_docs_outputs ${man}.gz ${completion})
  install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
endforeach()
add_custom_target(morvath_cli_docs ALL DEPENDS ${_morvath_docs_outputs})
# Where the tests find them.
set(MORVATH_CLI_DOCS_DIR ${_morvath_docs_dir})
