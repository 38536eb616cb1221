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
# Each component is first staged: a fresh copy of its contents folder in the build folder,
# with the files of QUELTO_COMPONENT_FILES_<id> ("relative/path=built file" pairs, for
# programs the build makes) laid over it. The archive and everything the build derives from
# a component's files (the fixed runtime package below) read the staged copy, so they
# always describe the same bytes.
set(QUELTO_COMPONENT_STAGE_DIR ${CMAKE_BINARY_DIR}/component-stage)
foreach(pair ${component_files})
  string(REPLACE "=" ";" parts ${pair})
  list(GET parts 0 id)
  list(GET parts 1 filename)
  set(folder ${CMAKE_CURRENT_LIST_DIR}/contents/${id})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${folder}/*)
  set(staged ${QUELTO_COMPONENT_STAGE_DIR}/${id})
  set(stamp ${QUELTO_COMPONENT_STAGE_DIR}/${id}.stamp)
  set(overlay_commands "")
  set(overlay_inputs "")
  foreach(file_pair ${QUELTO_COMPONENT_FILES_${id}})
    string(REPLACE "=" ";" file_parts ${file_pair})
    list(GET file_parts 0 relative)
    list(GET file_parts 1 built)
    list(APPEND overlay_commands COMMAND ${CMAKE_COMMAND} -E copy ${built} ${staged}/${relative})
    list(APPEND overlay_inputs ${built})
  endforeach()
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${staged}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${folder} ${staged}
    ${overlay_commands}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${inputs} ${overlay_inputs}
    COMMENT "Staging component ${id}"
    VERBATIM)
  set(QUELTO_COMPONENT_STAGED_${id} ${staged})
  set(QUELTO_COMPONENT_STAMP_${id} ${stamp})
  set(archive ${QUELTO_COMPONENT_ARCHIVE_DIR}/${filename})
  add_custom_command(
    OUTPUT ${archive}
    COMMAND quelto_pack_component archive ${archive} ${staged}
    DEPENDS quelto_pack_component ${stamp}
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

# Generated headers the program includes as <generated path>.
set(QUELTO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# The key that signs this build's packages. A release build is given its signing key file
# (kept outside the repository) and may name the public key it expects; every other build
# makes a key pair of its own in the build folder, which its tests and packages use.
set(QUELTO_PACKAGE_SIGNING_KEY "" CACHE FILEPATH "Ed25519 seed file (Base64) that signs this build's packages")
set(QUELTO_PACKAGE_PUBLIC_KEY "" CACHE STRING "The public key (Base64) a release's packages are verified with")
if(QUELTO_PACKAGE_SIGNING_KEY)
  set(QUELTO_PACKAGE_KEY_FILE ${QUELTO_PACKAGE_SIGNING_KEY})
  set(package_key_depends ${QUELTO_PACKAGE_KEY_FILE})
else()
  if(QUELTO_PACKAGE_PUBLIC_KEY)
    message(FATAL_ERROR "QUELTO_PACKAGE_PUBLIC_KEY needs the matching QUELTO_PACKAGE_SIGNING_KEY")
  endif()
  set(QUELTO_PACKAGE_KEY_FILE ${CMAKE_BINARY_DIR}/package-key/signing.key)
  add_custom_command(
    OUTPUT ${QUELTO_PACKAGE_KEY_FILE}
    COMMAND quelto_pack_component keypair ${QUELTO_PACKAGE_KEY_FILE}
    DEPENDS quelto_pack_component
    COMMENT "Making the build's package key pair"
    VERBATIM)
  set(package_key_depends ${QUELTO_PACKAGE_KEY_FILE})
endif()
set(QUELTO_PACKAGE_KEY_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/package_key_data.cpp)
set(package_public_key_arg "")
if(QUELTO_PACKAGE_PUBLIC_KEY)
  set(package_public_key_arg ${QUELTO_PACKAGE_PUBLIC_KEY})
endif()
add_custom_command(
  OUTPUT ${QUELTO_PACKAGE_KEY_SOURCE}
  COMMAND quelto_pack_component key-source ${QUELTO_PACKAGE_KEY_FILE} ${QUELTO_PACKAGE_KEY_SOURCE}
          ${package_public_key_arg}
  DEPENDS quelto_pack_component ${package_key_depends}
  COMMENT "Writing the package public key"
  VERBATIM)

# The fixed runtime package the program carries: the "ai" component installs edge-tts 7.2.8
# (contents/ai), the package moves it to 7.3.1 and brings new assistant sources (both in
# contents/ai-fixed-runtime). The packer signs the source patch and the capsule with the
# build's key, enciphers the capsule under a key and nonce made fresh for this blob, and
# writes them with the layout text into a header of the build folder. The family is the
# "ai" component's source base (catalogue_data.cpp.in); revision 17 goes with host 0.4.130.
set(QUELTO_FIXED_RUNTIME_FAMILY 7863b8a11276215d08b87b60ddf56b0499ce392220d4b031da3ac6c5fd9b7c1c)
set(QUELTO_FIXED_RUNTIME_REVISION 17)
# The installed state is read from the staged "ai" component, the very files its archive holds.
set(fixed_runtime_old ${QUELTO_COMPONENT_STAGED_ai}/radezer)
set(fixed_runtime_new ${CMAKE_CURRENT_LIST_DIR}/contents/ai-fixed-runtime)
file(GLOB_RECURSE fixed_runtime_inputs CONFIGURE_DEPENDS ${fixed_runtime_new}/*)
list(APPEND fixed_runtime_inputs ${QUELTO_COMPONENT_STAMP_ai})
set(QUELTO_FIXED_RUNTIME_DIR ${CMAKE_BINARY_DIR}/fixed-runtime)
file(MAKE_DIRECTORY ${QUELTO_FIXED_RUNTIME_DIR} ${QUELTO_GENERATED_DIR}/app/components)
set(fixed_runtime_wheel ${QUELTO_FIXED_RUNTIME_DIR}/edge_tts-7.3.1-py3-none-any.whl)
set(QUELTO_FIXED_RUNTIME_LAYOUT ${QUELTO_FIXED_RUNTIME_DIR}/layout.json)
set(QUELTO_FIXED_RUNTIME_HEADER ${QUELTO_GENERATED_DIR}/app/components/fixed_runtime_capsule_data.h)
file(GLOB_RECURSE fixed_runtime_wheel_inputs CONFIGURE_DEPENDS ${fixed_runtime_new}/site-packages/*)
add_custom_command(
  OUTPUT ${fixed_runtime_wheel}
  COMMAND quelto_pack_component archive ${fixed_runtime_wheel} ${fixed_runtime_new}/site-packages
  DEPENDS quelto_pack_component ${fixed_runtime_wheel_inputs}
  COMMENT "Packing the edge-tts 7.3.1 wheel of the fixed runtime"
  VERBATIM)
add_custom_command(
  OUTPUT ${QUELTO_FIXED_RUNTIME_HEADER} ${QUELTO_FIXED_RUNTIME_LAYOUT}
  COMMAND quelto_pack_component runtime-package ${QUELTO_FIXED_RUNTIME_HEADER} ${QUELTO_FIXED_RUNTIME_LAYOUT}
          ${QUELTO_PACKAGE_KEY_FILE} ${QUELTO_FIXED_RUNTIME_FAMILY} ${QUELTO_FIXED_RUNTIME_REVISION}
          ${fixed_runtime_old}/runtime/Lib/site-packages ${fixed_runtime_old}/runtime
          ${fixed_runtime_new}/site-packages ${fixed_runtime_wheel} ${fixed_runtime_old}/app/src ${fixed_runtime_new}/src
  DEPENDS quelto_pack_component ${package_key_depends} ${fixed_runtime_inputs} ${fixed_runtime_wheel}
  COMMENT "Making the fixed runtime package"
  VERBATIM)
