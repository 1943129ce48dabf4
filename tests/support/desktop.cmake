# The `desktop` fixture: one Xvfb and one PulseAudio (null sinks "speaker" and
# "mic") for all desktop tests, started before the first and stopped after the
# last. Tests read DISPLAY, HOME, XDG_RUNTIME_DIR and PULSE_SERVER from
# desktop/desktop.env under the test build folder (support/desktop.hpp).
set(VOCORA_DESKTOP_DIR ${CMAKE_CURRENT_BINARY_DIR}/desktop)
set(VOCORA_DESKTOP_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/desktop.sh)

add_test(NAME desktop/start COMMAND bash ${VOCORA_DESKTOP_SCRIPT} start ${VOCORA_DESKTOP_DIR})
# Both require the wire corpus, so the wire check comes after the last
# desktop test.
set_tests_properties(desktop/start PROPERTIES
  FIXTURES_SETUP desktop FIXTURES_REQUIRED wire_corpus LABELS desktop RESOURCE_LOCK desktop
  TIMEOUT 60)

add_test(NAME desktop/stop COMMAND bash ${VOCORA_DESKTOP_SCRIPT} stop ${VOCORA_DESKTOP_DIR})
set_tests_properties(desktop/stop PROPERTIES
  FIXTURES_CLEANUP desktop FIXTURES_REQUIRED wire_corpus LABELS desktop RESOURCE_LOCK desktop
  TIMEOUT 60)

set(VOCORA_DESKTOP_FIXTURE ON)
