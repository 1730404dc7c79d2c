# Included by sim/CMakeLists.txt: a profile-guided build of the core's
# interpreter. The model is first built with an instrumented core
# (nerk-core-trainer, otherwise s3cev40-sim), which runs the firmware through
# a ride; the interpreter (nerk_interpreter) is then compiled with the
# counts of that run, so that the compiler lays the handlers the firmware
# runs out together and each handler's likely way first (about 10 % on a
# ride). The profile is only a hint: a stale or missing one changes nothing
# of what the model does, and code the ride never ran is compiled as without
# one.
#
# GCC release builds only (the sanitizer and fuzzing builds do without).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_BUILD_TYPE STREQUAL "Release"
   OR NERK_SANITIZE OR NERK_FUZZ)
  return()
endif()
option(NERK_CORE_PROFILE "Compile the core's interpreter with a profile of a ride" ON)
if(NOT NERK_CORE_PROFILE)
  return()
endif()

set(NERK_CORE_TRAINING_RIDE ${CMAKE_SOURCE_DIR}/tests/scenarios/ride/startup_and_pages.yaml)
add_executable(nerk-core-trainer ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp ${NERK_CORE_SOURCES})
target_link_libraries(nerk-core-trainer PRIVATE ${NERK_LAYERS})
target_compile_options(nerk-core-trainer PRIVATE -fprofile-generate -fprofile-update=single)
target_link_options(nerk-core-trainer PRIVATE -fprofile-generate)

# GCC writes a run's counts beside each object (its path without ".o", then
# ".gcda") and reads them from beside the object it compiles: the trainer's
# go to where nerk_interpreter's objects are (core_training.cmake).
set(trainer_objects ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/nerk-core-trainer.dir)
set(trained_objects)
foreach(source ${NERK_CORE_SOURCES})
  file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${source})
  list(APPEND trained_objects ${trainer_objects}/${relative}.o)
endforeach()
set(training_dir ${CMAKE_CURRENT_BINARY_DIR}/core-training)
set(profile_stamp ${training_dir}/trained)
add_custom_command(
  OUTPUT ${profile_stamp}
  COMMAND ${CMAKE_COMMAND} -DTRAINER=$<TARGET_FILE:nerk-core-trainer>
          -DRIDE=${NERK_CORE_TRAINING_RIDE} -DOUT=${training_dir} -DTRAINED=${trainer_objects}
          -DCORE=${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/nerk_interpreter.dir
          -P ${CMAKE_CURRENT_LIST_DIR}/core_training.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${profile_stamp}
  # Trained again when the core's code, the ride or the firmware changes.
  DEPENDS ${trained_objects} ${NERK_CORE_TRAINING_RIDE} ${NERK_FIRMWARE_ELF}
          ${CMAKE_CURRENT_LIST_DIR}/core_training.cmake
  COMMENT "Profiling the core on a ride"
  VERBATIM)
add_custom_target(core_profile DEPENDS ${profile_stamp})
add_dependencies(core_profile nerk-core-trainer)
add_dependencies(nerk_interpreter core_profile)
# The trainer compiles the same sources with every warning; this compile has
# only GCC's remarks on the profile to add (functions the instrumented build
# inlined before counting), so it is quiet.
target_compile_options(nerk_interpreter PRIVATE -fprofile-use -fprofile-partial-training -w)
