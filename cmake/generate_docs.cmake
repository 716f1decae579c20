# Run by the build (cmake -P) to write what the program says about itself: the manual
# page, the three completion scripts and the unit the package ships. Expects PROGRAM,
# OUT, DATE and UNIT_PROGRAM.
function(generate file)
  execute_process(COMMAND ${PROGRAM} ${ARGN}
    OUTPUT_FILE ${OUT}/${file}.new
    RESULT_VARIABLE rc
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} failed (${rc}): ${err}")
  endif()
  file(RENAME ${OUT}/${file}.new ${OUT}/${file})
endfunction()

generate(korvalen.1 __generate manpage ${DATE})
generate(korvalen.bash completion bash)
generate(_korvalen completion zsh)
generate(korvalen.fish completion fish)
generate(korvalen.service __generate unit ${UNIT_PROGRAM})
