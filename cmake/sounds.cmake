# The embedded alarm sounds are synthesised at build time by tools/synth_sounds.cc, which
# writes the three WAV files (kept for listening and inspection) and a source holding
# their bytes; that source is compiled into korvalen_lib.
add_executable(synth_sounds ${CMAKE_SOURCE_DIR}/tools/synth_sounds.cc)

set(KORVALEN_SOUNDS_DIR ${CMAKE_BINARY_DIR}/generated/sounds)
file(MAKE_DIRECTORY ${KORVALEN_SOUNDS_DIR})
set(KORVALEN_SOUND_FILES
  ${KORVALEN_SOUNDS_DIR}/alarm_urgent.wav
  ${KORVALEN_SOUNDS_DIR}/alarm_siren.wav
  ${KORVALEN_SOUNDS_DIR}/alarm_beep.wav)

add_custom_command(
  OUTPUT ${KORVALEN_SOUND_FILES} ${KORVALEN_SOUNDS_DIR}/embedded_sounds.cc
  COMMAND synth_sounds ${KORVALEN_SOUNDS_DIR}
  DEPENDS synth_sounds
  COMMENT "Synthesising the embedded alarm sounds"
  VERBATIM)

target_sources(korvalen_lib PRIVATE ${KORVALEN_SOUNDS_DIR}/embedded_sounds.cc)
