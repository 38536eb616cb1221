# cmake -DFRONTEND_DIR=... -DOUT_DIR=... -DSTAMP=... -P build_frontend.cmake
# Runs the Vite build of the front end; without its npm packages it stops with a clear word.
set(vite ${FRONTEND_DIR}/node_modules/vite/bin/vite.js)
if(NOT EXISTS ${vite})
  message(FATAL_ERROR
    "The front end's npm packages are missing (${FRONTEND_DIR}/node_modules). "
    "Run scripts/setup (it runs npm ci in frontend/), then build again.")
endif()
find_program(NODE node)
if(NOT NODE)
  message(FATAL_ERROR "Node.js is missing: run scripts/setup, then build again.")
endif()
execute_process(
  # Every build folder writes its own output, so builds of several presets may overlap.
  COMMAND ${NODE} ${vite} build --logLevel warn --outDir ${OUT_DIR} --emptyOutDir --bypass-lock
  WORKING_DIRECTORY ${FRONTEND_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The front end's Vite build failed (${result}).")
endif()
file(TOUCH ${STAMP})
