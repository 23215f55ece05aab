# cmake -DPROGRAM=... -DOUT=... -DCOMMANDS="a;b" -DSEE_ALSO=... -P ManCommands.cmake: writes a
# help2man include file with one section per command, holding that command's --help as
# preformatted text, and a SEE ALSO section.
set(text "")
foreach(command ${COMMANDS})
  execute_process(COMMAND ${PROGRAM} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${command} --help failed: ${status}")
  endif()
  # roff: a backslash is \e, and a line starting with a dot or a quote would be a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(TOUPPER ${command} title)
  string(APPEND text "[COMMAND ${title}]\n.nf\n${help}.fi\n\n")
endforeach()
string(APPEND text "[SEE ALSO]\n${SEE_ALSO}\n")
file(WRITE ${OUT} "${text}")
