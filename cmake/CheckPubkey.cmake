# Refuse to configure with an update key that is not a minisign Ed25519 public key
# in the manifest's form: 152 Base64 characters decoding to a 56-character comment line
# naming the key id and a 56-character Base64 line of 42 bytes (tag "Ed", id, key).
function(korvane_check_pubkey key)
  string(LENGTH "${key}" _len)
  if(NOT _len EQUAL 152)
    message(FATAL_ERROR "KORVANE_UPDATE_PUBKEY must be 152 Base64 characters, got ${_len}")
  endif()
  find_program(_py python3 REQUIRED)
  execute_process(
    COMMAND "${_py}" "${CMAKE_SOURCE_DIR}/scripts/check-pubkey.py" "${key}"
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "KORVANE_UPDATE_PUBKEY is not a valid minisign public key: ${_err}")
  endif()
endfunction()
