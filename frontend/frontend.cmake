# Builds the web front end (Vite) into <build folder>/frontend/dist, which the shell embeds.
# Included by shell/CMakeLists.txt; defines QUELTO_FRONTEND_OUT (the folder) and
# QUELTO_FRONTEND_STAMP (the file the embedding depends on). Each build folder has its own
# output, so presets can build at the same time.
set(QUELTO_FRONTEND_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB_RECURSE quelto_frontend_inputs CONFIGURE_DEPENDS
  ${QUELTO_FRONTEND_DIR}/src/*
  ${QUELTO_FRONTEND_DIR}/public/*)
list(FILTER quelto_frontend_inputs EXCLUDE REGEX "\\.test\\.ts$")
list(APPEND quelto_frontend_inputs
  ${QUELTO_FRONTEND_DIR}/index.html
  ${QUELTO_FRONTEND_DIR}/package.json
  ${QUELTO_FRONTEND_DIR}/package-lock.json
  ${QUELTO_FRONTEND_DIR}/vite.config.ts
  ${QUELTO_FRONTEND_DIR}/build_frontend.cmake)
set(QUELTO_FRONTEND_OUT ${CMAKE_BINARY_DIR}/frontend/dist)
set(QUELTO_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/frontend/dist.stamp)
add_custom_command(
  OUTPUT ${QUELTO_FRONTEND_STAMP}
  COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${QUELTO_FRONTEND_DIR} -DOUT_DIR=${QUELTO_FRONTEND_OUT}
          -DSTAMP=${QUELTO_FRONTEND_STAMP}
          -P ${QUELTO_FRONTEND_DIR}/build_frontend.cmake
  DEPENDS ${quelto_frontend_inputs}
  COMMENT "Building the front end (Vite)"
  VERBATIM)
