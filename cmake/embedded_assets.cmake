# Packs the launcher front end ("frontend/dist", built by cmake/frontend.cmake) and the API
# description ("swagger": the published Swagger UI page plus our swagger.json) into one blob
# linked into the executable.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include(${CMAKE_SOURCE_DIR}/cmake/frontend.cmake)
enable_language(ASM)

set(VARNIC_SWAGGER_UI_DIR ${CMAKE_BINARY_DIR}/assets/swagger-ui)
set(VARNIC_ASSETS_PACK ${CMAKE_BINARY_DIR}/assets/embedded.pack)
set(VARNIC_ASSETS_ASM ${CMAKE_BINARY_DIR}/assets/embedded.S)

add_custom_command(
  OUTPUT ${VARNIC_SWAGGER_UI_DIR}/index.html
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-swagger-ui ${VARNIC_SWAGGER_UI_DIR} ${CMAKE_BINARY_DIR}/downloads
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/fetch-swagger-ui
  COMMENT "Fetching the Swagger UI page"
  VERBATIM)

file(GLOB_RECURSE VARNIC_SWAGGER_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/swagger/*)

add_custom_command(
  OUTPUT ${VARNIC_ASSETS_PACK}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/pack_tree.py ${VARNIC_ASSETS_PACK}
          frontend/dist=${VARNIC_FRONTEND_DIST}
          swagger=${VARNIC_SWAGGER_UI_DIR}
          swagger=${CMAKE_SOURCE_DIR}/swagger
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/pack_tree.py ${VARNIC_SWAGGER_UI_DIR}/index.html
          ${VARNIC_FRONTEND_DIST}/index.html ${VARNIC_SWAGGER_FILES}
  COMMENT "Packing the embedded trees"
  VERBATIM)

file(WRITE ${VARNIC_ASSETS_ASM}.in
"    .section .rodata
    .global varnic_embedded_start
    .global varnic_embedded_end
    .balign 16
varnic_embedded_start:
    .incbin \"${VARNIC_ASSETS_PACK}\"
varnic_embedded_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
configure_file(${VARNIC_ASSETS_ASM}.in ${VARNIC_ASSETS_ASM} COPYONLY)
set_source_files_properties(${VARNIC_ASSETS_ASM} PROPERTIES OBJECT_DEPENDS ${VARNIC_ASSETS_PACK})

add_library(varnic_assets STATIC ${VARNIC_ASSETS_ASM})
