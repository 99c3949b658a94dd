/* The LDAP client interface. It grows with the library: what is declared
 * here is implemented and exported by both deliverables. */
#ifndef LDAP_H
#define LDAP_H

#include "lber.h"
#include "ldap_features.h"

LDAP_BEGIN_DECL

#define LDAP_VERSION1 1
#define LDAP_VERSION2 2
#define LDAP_VERSION3 3
#define LDAP_VERSION_MIN LDAP_VERSION2
#define LDAP_VERSION_MAX LDAP_VERSION3

#define LDAP_PORT 389
#define LDAPS_PORT 636

LDAP_END_DECL

#endif /* LDAP_H */
