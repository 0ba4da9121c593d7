# SPDX-License-Identifier: MIT
# Fails when the binary contains the given build-machine path.
# The path is matched literally: a checkout under, say, "c++/" must not turn
# it into a broken or too-loose pattern.
string(REGEX REPLACE "([][+.*?()^$|\\\\{}])" "\\\\\\1" pattern "${FORBIDDEN}")
file(STRINGS "${LIBRARY}" hits REGEX "${pattern}")
if(hits)
  list(GET hits 0 first)
  message(FATAL_ERROR "${LIBRARY} contains a build-machine path: ${first}")
endif()
