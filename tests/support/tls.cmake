# A test CA and a server certificate for 127.0.0.1 / localhost, made with
# openssl when the tests are configured. The loopback services load
# tls/server.{pem,key}; the clients trust tls/ca.pem through SSL_CERT_FILE
# (or tls/certs through SSL_CERT_DIR).
find_program(OPENSSL_PROGRAM openssl REQUIRED)
set(VOCORA_TLS_DIR ${CMAKE_CURRENT_BINARY_DIR}/tls)

function(run_openssl)
  foreach(step IN LISTS ARGN)
    separate_arguments(args UNIX_COMMAND "${step}")
    execute_process(COMMAND ${OPENSSL_PROGRAM} ${args}
      WORKING_DIRECTORY ${VOCORA_TLS_DIR}
      RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "openssl ${step} failed: ${err}")
    endif()
  endforeach()
endfunction()

if(NOT EXISTS ${VOCORA_TLS_DIR}/server.pem)
  file(MAKE_DIRECTORY ${VOCORA_TLS_DIR})
  file(WRITE ${VOCORA_TLS_DIR}/server.ext
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
  set(steps
    "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key"
    "req -x509 -new -key ca.key -subj /CN=Vocora-Test-CA -days 3650 -out ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
    "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key"
    "req -new -key server.key -subj /CN=localhost -out server.csr"
    "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile server.ext -out server.pem.tmp")
  run_openssl("${steps}")
  # Renamed last, so an interrupted run starts again next time.
  file(RENAME ${VOCORA_TLS_DIR}/server.pem.tmp ${VOCORA_TLS_DIR}/server.pem)
endif()

# The CA also as a hashed directory, for SSL_CERT_DIR (a folder of its own,
# checked apart, so older test build folders get it too).
if(NOT EXISTS ${VOCORA_TLS_DIR}/certs)
  execute_process(COMMAND ${OPENSSL_PROGRAM} x509 -hash -noout -in ca.pem
    WORKING_DIRECTORY ${VOCORA_TLS_DIR}
    OUTPUT_VARIABLE ca_hash OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "openssl x509 -hash failed")
  endif()
  file(MAKE_DIRECTORY ${VOCORA_TLS_DIR}/certs)
  file(COPY_FILE ${VOCORA_TLS_DIR}/ca.pem ${VOCORA_TLS_DIR}/certs/${ca_hash}.0)
endif()

# A certificate from the same CA for another name only, for the host-name check.
if(NOT EXISTS ${VOCORA_TLS_DIR}/other.pem)
  file(WRITE ${VOCORA_TLS_DIR}/other.ext
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectAltName=DNS:other.invalid\n")
  set(steps
    "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key"
    "req -new -key other.key -subj /CN=other.invalid -out other.csr"
    "x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile other.ext -out other.pem.tmp")
  run_openssl("${steps}")
  file(RENAME ${VOCORA_TLS_DIR}/other.pem.tmp ${VOCORA_TLS_DIR}/other.pem)
endif()
