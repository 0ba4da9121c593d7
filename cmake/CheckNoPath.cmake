# Fails when the binary contains the given build-machine path.
file(STRINGS "${LIBRARY}" hits REGEX "${FORBIDDEN}")
if(hits)
  list(GET hits 0 first)
  message(FATAL_ERROR "${LIBRARY} contains a build-machine path: ${first}")
endif()
