# Read by every ctest run (TEST_INCLUDE_FILES): says where the tests that need a
# display, session bus, keyring or sound server run when they are skipped here.
if(NOT "$ENV{HOSHIPAL_TEST_ENV_INNER}" STREQUAL "1")
  message("Tests labelled \"session\" (keychain, windows, end-to-end, packaging) are skipped outside the "
          "private session; run them with: scripts/test-env.sh ctest --preset <preset> -L session")
endif()
