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
  set(component_archive_${id} ${archive})
  set(component_inputs_${id} ${inputs})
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

# The digests of single component files the program checks before it runs them with raised
# rights, taken from the archives this build packed.
set(QUELTO_COMPONENT_FILE_RECORDS ${CMAKE_CURRENT_BINARY_DIR}/file_records_data.cpp)
add_custom_command(
  OUTPUT ${QUELTO_COMPONENT_FILE_RECORDS}
  COMMAND quelto_pack_component files ${CMAKE_CURRENT_LIST_DIR}/file_records_data.cpp.in
          ${QUELTO_COMPONENT_FILE_RECORDS} ${component_pairs}
  DEPENDS quelto_pack_component ${CMAKE_CURRENT_LIST_DIR}/file_records_data.cpp.in ${component_archives}
  COMMENT "Writing the component file records"
  VERBATIM)

# The digests the elevated key helper checks the installed "remote" component against,
# fixed at build time from the same files and archive, and the interpreter it runs the
# component's scripts on: Debian's own Python 3, by the real path of its program (the
# helper mode checks that file and runs it from the descriptor it checked; a launcher that
# starts another interpreter would let unchecked bytes run).
find_program(QUELTO_HELPER_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
file(REAL_PATH ${QUELTO_HELPER_PYTHON} QUELTO_HELPER_INTERPRETER)
set(QUELTO_HELPER_DIGESTS_DIR ${CMAKE_BINARY_DIR}/generated)
set(QUELTO_HELPER_DIGESTS ${QUELTO_HELPER_DIGESTS_DIR}/app/keys/helper_component_digests.h)
file(MAKE_DIRECTORY ${QUELTO_HELPER_DIGESTS_DIR}/app/keys)
add_custom_command(
  OUTPUT ${QUELTO_HELPER_DIGESTS}
  COMMAND quelto_pack_component digests ${QUELTO_HELPER_DIGESTS} ${component_archive_remote}
          ${CMAKE_CURRENT_LIST_DIR}/contents/remote ${QUELTO_HELPER_INTERPRETER} remote-runtime/ remote-keys/
  DEPENDS quelto_pack_component ${component_inputs_remote} ${component_archive_remote} ${QUELTO_HELPER_INTERPRETER}
  COMMENT "Writing the key helper's component digests"
  VERBATIM)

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
set(fixed_runtime_old ${CMAKE_CURRENT_LIST_DIR}/contents/ai/radezer)
set(fixed_runtime_new ${CMAKE_CURRENT_LIST_DIR}/contents/ai-fixed-runtime)
file(GLOB_RECURSE fixed_runtime_inputs CONFIGURE_DEPENDS ${fixed_runtime_old}/runtime/* ${fixed_runtime_old}/app/src/*
     ${fixed_runtime_new}/*)
set(QUELTO_FIXED_RUNTIME_DIR ${CMAKE_BINARY_DIR}/fixed-runtime)
file(MAKE_DIRECTORY ${QUELTO_FIXED_RUNTIME_DIR} ${QUELTO_HELPER_DIGESTS_DIR}/app/components)
set(fixed_runtime_wheel ${QUELTO_FIXED_RUNTIME_DIR}/edge_tts-7.3.1-py3-none-any.whl)
set(QUELTO_FIXED_RUNTIME_LAYOUT ${QUELTO_FIXED_RUNTIME_DIR}/layout.json)
set(QUELTO_FIXED_RUNTIME_HEADER ${QUELTO_HELPER_DIGESTS_DIR}/app/components/fixed_runtime_capsule_data.h)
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
