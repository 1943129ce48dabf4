# The `wire_corpus` fixture: the loopback fakes write what they send and
# receive under wire-corpus/ (VOCORA_WIRE_CORPUS), emptied before the first
# test that requires it; after the last, the wire check holds it to the
# peers' SDKs that setup installed (tools/wire_check).
set(VOCORA_WIRE_CORPUS ${CMAKE_CURRENT_BINARY_DIR}/wire-corpus)
find_program(VOCORA_NODE node REQUIRED)

add_test(NAME wire/reset COMMAND ${CMAKE_COMMAND} -E rm -rf ${VOCORA_WIRE_CORPUS})
set_tests_properties(wire/reset PROPERTIES FIXTURES_SETUP wire_corpus LABELS integration)

add_test(NAME wire/sdk_check COMMAND ${VOCORA_NODE} ${CMAKE_SOURCE_DIR}/tools/wire_check/check.mjs
  ${VOCORA_WIRE_CORPUS} ${CMAKE_SOURCE_DIR}/third_party/peer-sdks)
set_tests_properties(wire/sdk_check PROPERTIES FIXTURES_CLEANUP wire_corpus LABELS integration
  TIMEOUT 300)

# The checker itself, on a fixture of items that must pass and must fail.
add_test(NAME wire/check_self_test COMMAND ${VOCORA_NODE}
  ${CMAKE_SOURCE_DIR}/tools/wire_check/check.mjs --selftest
  ${CMAKE_SOURCE_DIR}/tools/wire_check/selftest.jsonl ${CMAKE_SOURCE_DIR}/third_party/peer-sdks)
set_tests_properties(wire/check_self_test PROPERTIES LABELS integration TIMEOUT 300)
