# Runs the frontend build (vite) into OUT_DIR. Called by the build with
#   -DFRONTEND_DIR=<frontend folder> -DOUT_DIR=<output folder> -DSTAMP=<stamp file>
if(NOT EXISTS "${FRONTEND_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR
    "The frontend's packages are not installed (${FRONTEND_DIR}/node_modules is missing or "
    "incomplete). Run scripts/setup, or `npm ci` in frontend/.")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "npm is not installed: run scripts/setup.")
endif()
execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${FRONTEND_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The frontend build failed (npm run build in ${FRONTEND_DIR}).")
endif()
file(TOUCH "${STAMP}")
