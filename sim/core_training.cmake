# Run by the build (core_profile.cmake, cmake -P): the program with the
# instrumented core through a ride, then the core's counts to where
# nerk_interpreter is compiled. A ride that does not pass (the firmware being
# changed, say) is said in one line and leaves the core compiled without
# counts: the profile is a hint, never a condition of the build.
#   -DTRAINER=program -DRIDE=scenario -DOUT=dir -DTRAINED=objects -DCORE=objects
file(GLOB old_counts ${TRAINED}/cpu/*.gcda)
if(old_counts)
  file(REMOVE ${old_counts})
endif()
file(MAKE_DIRECTORY ${OUT})
execute_process(
  COMMAND ${TRAINER} --log ${OUT}/ride.log --scenario ${RIDE} --out-dir ${OUT}
  OUTPUT_FILE ${OUT}/ride.out ERROR_FILE ${OUT}/ride.err RESULT_VARIABLE status)
file(GLOB counts RELATIVE ${TRAINED} ${TRAINED}/cpu/*.gcda)
foreach(name ${counts})
  if(status EQUAL 0)
    configure_file(${TRAINED}/${name} ${CORE}/${name} COPYONLY)
  else()
    file(REMOVE ${CORE}/${name})
  endif()
endforeach()
if(NOT status EQUAL 0)
  message("core profile: the training ride did not pass (${OUT}/ride.out): "
          "the core is compiled without a profile")
endif()
