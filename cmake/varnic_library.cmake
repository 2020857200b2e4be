# varnic_library(<name> [OBJECT] DIR <folder>... [FILES <file>...] [EXTRA <source>...]
#                [DEPS <target>...] [PRIVATE_DEPS <target>...])
#
# The one way a library of src/ is declared. Its sources are every .cpp of its folders (given
# relative to the calling CMakeLists.txt; sub-folders are not searched), or only the FILES named
# in the first folder where several libraries of one layer share a folder on purpose. EXTRA
# adds generated sources. DEPS are linked publicly, PRIVATE_DEPS privately.
#
# A folder belongs to one library: a second library globbing a folder another already owns stops
# the configure, so a folder always shows which library its code is in.
function(varnic_library name)
  cmake_parse_arguments(L "OBJECT" "" "DIR;FILES;EXTRA;DEPS;PRIVATE_DEPS" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "varnic_library(${name}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT L_DIR)
    message(FATAL_ERROR "varnic_library(${name}): DIR is required")
  endif()
  set(sources)
  if(L_FILES)
    list(GET L_DIR 0 dir)
    foreach(file IN LISTS L_FILES)
      list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${file})
    endforeach()
  else()
    foreach(dir IN LISTS L_DIR)
      get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ABSOLUTE)
      get_property(owner GLOBAL PROPERTY VARNIC_FOLDER_OWNER_${folder})
      if(owner)
        message(FATAL_ERROR "varnic_library(${name}): ${folder} already holds ${owner}")
      endif()
      set_property(GLOBAL PROPERTY VARNIC_FOLDER_OWNER_${folder} ${name})
      file(GLOB found CONFIGURE_DEPENDS ${folder}/*.cpp)
      list(APPEND sources ${found})
    endforeach()
  endif()
  if(L_OBJECT)
    add_library(${name} OBJECT ${sources} ${L_EXTRA})
  else()
    add_library(${name} STATIC ${sources} ${L_EXTRA})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()
