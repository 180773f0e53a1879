# Installs the build into a fresh prefix and checks that every program and the cohort generator
# arrive in its bin directory. Called with -DBUILD=<build dir> -DPREFIX=<prefix> -DPROGRAMS=<list>.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed with status ${status}")
endif()
foreach(program IN LISTS PROGRAMS)
  if(NOT EXISTS ${PREFIX}/bin/${program})
    message(FATAL_ERROR "${program} was not installed into ${PREFIX}/bin")
  endif()
endforeach()
