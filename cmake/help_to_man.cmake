# Writes a man page from a program's own --help, so the two cannot drift:
#   cmake -DPROGRAM=path -DNAME=lidarctl -DSECTION=1 -DSUMMARY="..." -DOUT=file [-DEXTRA_ARGS=a;b] -P help_to_man.cmake
# The help text goes in as it is printed (no fill); roff's special characters
# are escaped. lidarctl's page also holds each subcommand's --help.
execute_process(COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${PROGRAM} --help
                OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc})")
endif()
string(REGEX REPLACE "Usage: [^ \n]*/" "Usage: " help "${help}")
# With -DSUBCOMMANDS=auto, the subcommands are those the help lists under
# "Subcommands:", each with a section of its own --help.
if(SUBCOMMANDS STREQUAL "auto")
  set(SUBCOMMANDS "")
  string(REGEX MATCH "Subcommands:\n(  [^\n]*\n)+" listing "${help}")
  string(REGEX MATCHALL "\n  [a-z][a-z-]*" names "${listing}")
  foreach(n IN LISTS names)
    string(STRIP "${n}" n)
    list(APPEND SUBCOMMANDS ${n})
  endforeach()
endif()
set(sections "")
foreach(verb IN LISTS SUBCOMMANDS)
  execute_process(COMMAND ${PROGRAM} ${verb} --help OUTPUT_VARIABLE verb_help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${verb} --help failed (${rc})")
  endif()
  string(APPEND sections ".SH \"${verb}\"\n.nf\n${verb_help}\n.fi\n")
endforeach()
set(page ".TH ${NAME} ${SECTION}\n.SH NAME\n${NAME} \\- ${SUMMARY}\n.SH DESCRIPTION\n.nf\n${help}\n.fi\n${sections}")
string(REPLACE "\\" "\\\\" escaped "${page}")
# The escaping above doubled the backslashes of the page's own requests; put
# those back, then keep lines that begin with a dot or quote from acting.
string(REPLACE "\\\\-" "\\-" escaped "${escaped}")
string(REGEX REPLACE "\n([.'])([^TSnf])" "\n\\\\&\\1\\2" escaped "${escaped}")
file(WRITE ${OUT} "${escaped}")
