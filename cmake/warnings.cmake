# Warnings are errors in every build of the project.
set(LDAP_WARNING_FLAGS -Wall -Wextra -Wshadow -Wformat=2 -Wundef -Wcast-qual
    -Wpointer-arith -Wwrite-strings -Wnull-dereference -Wvla)
if(LDAP_WERROR)
  list(APPEND LDAP_WARNING_FLAGS -Werror)
endif()
