# SPDX-License-Identifier: MIT
# Turns the one list of exported names into the Linux version script and the
# Windows module-definition file, so that the two can never disagree. Every
# name gets the version node: a later release can add a node for what it adds
# and keep old binaries bound to the functions they were linked with.
function(qv_generate_export_files list_file out_dir version_node)
  file(STRINGS "${list_file}" names REGEX "^QV_")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list_file}")
  set(map "${version_node} {\n  global:\n")
  set(def "LIBRARY libqv-1.dll\nEXPORTS\n")
  foreach(name IN LISTS names)
    string(APPEND map "    ${name};\n")
    string(APPEND def "    ${name}\n")
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  file(CONFIGURE OUTPUT "${out_dir}/qv.map" CONTENT "${map}" @ONLY)
  file(CONFIGURE OUTPUT "${out_dir}/qv.def" CONTENT "${def}" @ONLY)
endfunction()
