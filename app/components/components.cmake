# The downloadable components: the build packs each folder of app/components/contents into
# its archive (in <build>/components, which the local component server serves) and compiles
# the archives' digests and sizes into the catalogue.
if(NOT TARGET quelto_pack_component)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/pack-component ${CMAKE_BINARY_DIR}/tools/pack-component)
endif()

set(QUELTO_COMPONENT_ARCHIVE_DIR ${CMAKE_BINARY_DIR}/components)
file(MAKE_DIRECTORY ${QUELTO_COMPONENT_ARCHIVE_DIR})
set(component_files
  "remote=mivora-component-remote-20261029-access1.zip"
  "ai=mivora-component-ai-20261112-public114-r9-candidate.zip"
  "vision=mivora-component-vision-20261007-6.zip")
set(component_archives "")
set(component_pairs "")
foreach(pair ${component_files})
  string(REPLACE "=" ";" parts ${pair})
  list(GET parts 0 id)
  list(GET parts 1 filename)
  set(folder ${CMAKE_CURRENT_LIST_DIR}/contents/${id})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${folder}/*)
  set(archive ${QUELTO_COMPONENT_ARCHIVE_DIR}/${filename})
  add_custom_command(
    OUTPUT ${archive}
    COMMAND quelto_pack_component archive ${archive} ${folder}
    DEPENDS quelto_pack_component ${inputs}
    COMMENT "Packing component ${id}"
    VERBATIM)
  list(APPEND component_archives ${archive})
  list(APPEND component_pairs ${id}=${archive})
endforeach()

set(QUELTO_COMPONENT_CATALOGUE ${CMAKE_CURRENT_BINARY_DIR}/catalogue_data.cpp)
add_custom_command(
  OUTPUT ${QUELTO_COMPONENT_CATALOGUE}
  COMMAND quelto_pack_component catalogue ${CMAKE_CURRENT_LIST_DIR}/catalogue_data.cpp.in
          ${QUELTO_COMPONENT_CATALOGUE} ${component_pairs}
  DEPENDS quelto_pack_component ${CMAKE_CURRENT_LIST_DIR}/catalogue_data.cpp.in ${component_archives}
  COMMENT "Writing the component catalogue"
  VERBATIM)
add_custom_target(quelto_component_archives DEPENDS ${component_archives})

# The digests of every file of the archives this build packed, which the program checks
# before it runs one with raised rights, and of the interpreter the elevated key helper runs
# the "remote" component's scripts on: Debian's own Python 3, by the real path of its program
# (the helper mode checks that file and runs it from the descriptor it checked; a launcher
# that starts another interpreter would let unchecked bytes run).
find_program(QUELTO_HELPER_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
file(REAL_PATH ${QUELTO_HELPER_PYTHON} QUELTO_HELPER_INTERPRETER)
set(QUELTO_COMPONENT_FILE_RECORDS ${CMAKE_CURRENT_BINARY_DIR}/file_records_data.cpp)
add_custom_command(
  OUTPUT ${QUELTO_COMPONENT_FILE_RECORDS}
  COMMAND quelto_pack_component records ${CMAKE_CURRENT_LIST_DIR}/file_records_data.cpp.in
          ${QUELTO_COMPONENT_FILE_RECORDS} ${QUELTO_HELPER_INTERPRETER} ${component_pairs}
  DEPENDS quelto_pack_component ${CMAKE_CURRENT_LIST_DIR}/file_records_data.cpp.in ${component_archives}
          ${QUELTO_HELPER_INTERPRETER}
  COMMENT "Writing the component file records"
  VERBATIM)
