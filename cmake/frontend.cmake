# Builds the launcher page (frontend/, TypeScript with Vite) into the build folder. npm installs
# exactly what package-lock.json names, and only when the lock changed; the page is rebuilt when
# a source, the lock, the change log or the build setting changed. Nothing is fetched beyond
# `npm ci`. The packages live in the source tree, which every build folder shares: each step that
# installs or uses them runs through frontend_step.cmake, under one lock per checkout (see there).
find_program(VARNIC_NPM npm REQUIRED)
find_program(VARNIC_NODE node REQUIRED)

set(VARNIC_VERSION_LIST_URL "https://updates.zandmark.com/varnic/apps/versions.json" CACHE STRING
    "The maker's list of application versions, for deployments that name no update manifest")

set(VARNIC_FRONTEND_SOURCE_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(VARNIC_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend/dist)
# The page's tests (tests/app/frontend) run their commands through the same step.
set(VARNIC_FRONTEND_STEP ${CMAKE_COMMAND} -DSOURCE_DIR=${VARNIC_FRONTEND_SOURCE_DIR} -DNPM=${VARNIC_NPM}
    -P ${CMAKE_CURRENT_LIST_DIR}/frontend_step.cmake -- CACHE INTERNAL
    "Runs a command in frontend/ under the page's package lock, the packages installed")

file(GLOB_RECURSE VARNIC_FRONTEND_SOURCES CONFIGURE_DEPENDS
     ${VARNIC_FRONTEND_SOURCE_DIR}/src/* ${VARNIC_FRONTEND_SOURCE_DIR}/public/*)
# The setting reaches the page through the build's environment; a change must rebuild it.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/frontend/settings.txt CONTENT "${VARNIC_VERSION_LIST_URL}\n")

add_custom_command(
  OUTPUT ${VARNIC_FRONTEND_DIST}/index.html
  COMMAND ${VARNIC_FRONTEND_STEP} ${CMAKE_COMMAND} -E env VARNIC_FRONTEND_OUT=${VARNIC_FRONTEND_DIST}
          VARNIC_VERSION_LIST_URL=${VARNIC_VERSION_LIST_URL}
          ${VARNIC_NODE} node_modules/vite/bin/vite.js build --logLevel warn
  WORKING_DIRECTORY ${VARNIC_FRONTEND_SOURCE_DIR}
  DEPENDS ${VARNIC_FRONTEND_SOURCE_DIR}/package.json ${VARNIC_FRONTEND_SOURCE_DIR}/package-lock.json
          ${CMAKE_CURRENT_LIST_DIR}/frontend_step.cmake ${VARNIC_FRONTEND_SOURCES}
          ${VARNIC_FRONTEND_SOURCE_DIR}/index.html ${VARNIC_FRONTEND_SOURCE_DIR}/vite.config.ts
          ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_BINARY_DIR}/frontend/settings.txt
  COMMENT "Building the launcher page"
  VERBATIM)
add_custom_target(varnic_frontend DEPENDS ${VARNIC_FRONTEND_DIST}/index.html)
