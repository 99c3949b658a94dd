# Installs the build tree BUILD into a fresh PREFIX and builds the example
# program EXAMPLE against each installed deliverable twice: with the flags
# of its pkg-config file, and with find_package in a separate CMake project
# (CONSUMER). Each program must run and print the example's output, and
# README must show the example exactly.
# EXTRA_FLAGS are compiler and linker flags the library itself was built
# with (the sanitizers) that a program linking it needs as well.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${cmd}\nfailed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(expected "Ann Lee\nPeople\nexample\ncom\nSuccess\n")

# The README shows the example as it is compiled here.
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
string(FIND "${readme}" "```c\n${example}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the C example in ${README} is not ${EXAMPLE}")
endif()
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")

file(REMOVE_RECURSE ${PREFIX})
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX})

foreach(f include/ldapclient/ldap.h include/ldapclient/lber.h include/ldapclient/lber_types.h
          include/ldapclient/ldap_cdefs.h include/ldapclient/ldap_features.h)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

foreach(lib Brevant Olmisk)
  string(TOLOWER ${lib} lname)
  # The development link, the link a program records, the library itself.
  foreach(link lib${lib}.so lib${lib}.so.1)
    if(NOT IS_SYMLINK ${PREFIX}/lib/${link})
      message(FATAL_ERROR "${link} is not a version link")
    endif()
  endforeach()
  file(REAL_PATH ${PREFIX}/lib/lib${lib}.so real)
  if(NOT real MATCHES "/lib${lib}\\.so\\.1\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "lib${lib}.so leads to ${real}")
  endif()

  # pkg-config.
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs ${lname})
  separate_arguments(pcflags UNIX_COMMAND "${run_output}")
  set(exe ${PREFIX}/example-pc-${lname})
  run(${CC} -std=c99 -Wall -Werror ${extra} ${EXAMPLE} -o ${exe} ${pcflags})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/lib ${exe})
  if(NOT run_output STREQUAL expected)
    message(FATAL_ERROR "pkg-config build of ${lib} printed:\n${run_output}")
  endif()

  # find_package.
  set(bin ${PREFIX}/consumer-${lname})
  run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${bin} -DCMAKE_PREFIX_PATH=${PREFIX}
      -DDELIVERABLE=${lib} -DEXAMPLE_SOURCE=${EXAMPLE} -DCMAKE_C_COMPILER=${CC}
      "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
  run(${CMAKE_COMMAND} --build ${bin})
  # The build tree's run path leads to the installed library.
  run(${bin}/example)
  if(NOT run_output STREQUAL expected)
    message(FATAL_ERROR "find_package build of ${lib} printed:\n${run_output}")
  endif()
  message(STATUS "${lib}: pkg-config and find_package builds run")
endforeach()
file(REMOVE_RECURSE ${PREFIX})
