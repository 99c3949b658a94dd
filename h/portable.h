/* Facts about the platform that the public headers and applications may
 * test. Nothing here changes the interface: both deliverables export the
 * same functions with the same types. */
#ifndef LDAP_PORTABLE_H
#define LDAP_PORTABLE_H

#define LDAP_PORTABLE_OS_NAME "Linux"

/* Two deliverables, one per socket interface. An application links one. */
#define LDAP_DELIVERABLE_NEWER_SOCKETS "Brevant"
#define LDAP_DELIVERABLE_OLDER_SOCKETS "Olmisk"

#endif /* LDAP_PORTABLE_H */
