# The embedded alarm sounds are synthesised at build time by tools/synth_sounds.cc, which
# writes the three WAV files (kept for listening and inspection) and a source holding
# their bytes; that source is compiled into korvalen_lib.
#
# The synthesiser runs on the build host, so a cross build cannot use its own compiler
# for it: it takes a host program named by KORVALEN_SYNTH_SOUNDS, or builds one with
# the host's compiler. Its output is the same bytes either way (no fast-math, no host
# dependence), which tools/cross-macos checks against a native build.
if(CMAKE_CROSSCOMPILING)
  set(KORVALEN_SYNTH_SOUNDS "" CACHE FILEPATH
      "synth_sounds built for the build host; empty: build it with KORVALEN_HOST_CXX")
  set(KORVALEN_HOST_CXX c++ CACHE STRING "The build host's C++ compiler")
  if(KORVALEN_SYNTH_SOUNDS)
    set(_synth ${KORVALEN_SYNTH_SOUNDS})
  else()
    set(_synth ${CMAKE_BINARY_DIR}/host/synth_sounds)
    add_custom_command(
      OUTPUT ${_synth}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
      COMMAND ${KORVALEN_HOST_CXX} -std=c++23 -O2 -Wall -Wextra -Werror -o ${_synth}
              ${CMAKE_SOURCE_DIR}/tools/synth_sounds.cc
      DEPENDS ${CMAKE_SOURCE_DIR}/tools/synth_sounds.cc
      COMMENT "Building synth_sounds for the build host"
      VERBATIM)
  endif()
else()
  add_executable(synth_sounds ${CMAKE_SOURCE_DIR}/tools/synth_sounds.cc)
  set(_synth synth_sounds)
endif()

set(KORVALEN_SOUNDS_DIR ${CMAKE_BINARY_DIR}/generated/sounds)
file(MAKE_DIRECTORY ${KORVALEN_SOUNDS_DIR})
set(KORVALEN_SOUND_FILES
  ${KORVALEN_SOUNDS_DIR}/alarm_urgent.wav
  ${KORVALEN_SOUNDS_DIR}/alarm_siren.wav
  ${KORVALEN_SOUNDS_DIR}/alarm_beep.wav)

add_custom_command(
  OUTPUT ${KORVALEN_SOUND_FILES} ${KORVALEN_SOUNDS_DIR}/embedded_sounds.cc
  COMMAND ${_synth} ${KORVALEN_SOUNDS_DIR}
  DEPENDS ${_synth}
  COMMENT "Synthesising the embedded alarm sounds"
  VERBATIM)

target_sources(korvalen_lib PRIVATE ${KORVALEN_SOUNDS_DIR}/embedded_sounds.cc)
