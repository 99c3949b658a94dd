# The export table (libraries/exports.tsv) lists all 200 names of the
# interface with their ordinals; the names marked "implemented" make up the
# linker version script and the module-definition file of each deliverable.

function(ldap_read_exports table out_names)
  file(STRINGS ${table} lines REGEX "^[0-9]+\t")
  set(names "")
  foreach(line IN LISTS lines)
    string(REPLACE "\t" ";" fields "${line}")
    list(GET fields 1 name)
    list(GET fields 2 state)
    if(state STREQUAL "implemented")
      list(APPEND names ${name})
    elseif(NOT state STREQUAL "planned")
      message(FATAL_ERROR "exports.tsv: unknown state '${state}' for ${name}")
    endif()
  endforeach()
  set(${out_names} "${names}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
endfunction()

function(ldap_write_exports module names table map_file def_file)
  set(map "{\n  global:\n")
  foreach(n IN LISTS names)
    string(APPEND map "    ${n};\n")
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  file(WRITE ${map_file}.tmp "${map}")
  configure_file(${map_file}.tmp ${map_file} COPYONLY)

  # One "name @ordinal" line per export, in ordinal order, for an OS/2 link.
  file(STRINGS ${table} lines REGEX "^[0-9]+\t")
  set(def "LIBRARY ${module} INITINSTANCE TERMINSTANCE\nDATA MULTIPLE NONSHARED\nEXPORTS\n")
  foreach(line IN LISTS lines)
    string(REPLACE "\t" ";" fields "${line}")
    list(GET fields 0 ordinal)
    list(GET fields 1 name)
    list(GET fields 2 state)
    if(state STREQUAL "implemented")
      string(APPEND def "  ${name} @${ordinal}\n")
    endif()
  endforeach()
  file(WRITE ${def_file}.tmp "${def}")
  configure_file(${def_file}.tmp ${def_file} COPYONLY)
endfunction()

# ldap_missing_exports(<var> <name>...): the names among <name>... that the
# export table does not mark implemented yet (empty when all are). Programs
# that link a deliverable check with it before they are built.
function(ldap_missing_exports out)
  set(missing "")
  foreach(n IN LISTS ARGN)
    if(NOT n IN_LIST LDAP_EXPORTED_NAMES)
      list(APPEND missing ${n})
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
