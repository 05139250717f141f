# cmake -P script: builds the page (ui/) into OUT_DIR with vite, then lists it for
# glib-compile-resources. Installs the page's npm packages first when a fresh clone
# has none yet (scripts/setup.sh normally does that).
#   -DUI_DIR= -DOUT_DIR= -DPREFIX= -DXML= -DNPM= and the three deployment URLs
if(NOT EXISTS "${UI_DIR}/node_modules/.bin/vite")
  message(STATUS "page: npm ci in ${UI_DIR}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "page: npm ci failed (${rc}); run scripts/setup.sh")
  endif()
endif()
set(ENV{HOSHIPAL_PROXY_BASE_URL} "${HOSHIPAL_PROXY_BASE_URL}")
set(ENV{HOSHIPAL_XAI_BASE_URL} "${HOSHIPAL_XAI_BASE_URL}")
set(ENV{HOSHIPAL_VOICEVOX_BASE_URL} "${HOSHIPAL_VOICEVOX_BASE_URL}")
execute_process(COMMAND "${NPM}" run build --silent -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "page: the page build failed (${rc})")
endif()
set(DIR "${OUT_DIR}")
set(OUTPUT "${XML}")
include("${CMAKE_CURRENT_LIST_DIR}/gresource_listing.cmake")
