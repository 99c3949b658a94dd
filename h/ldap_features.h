/* Version and feature macros of the library. */
#ifndef LDAP_FEATURES_H
#define LDAP_FEATURES_H

#define LDAP_VENDOR_VERSION_MAJOR 1
#define LDAP_VENDOR_VERSION_MINOR 0
#define LDAP_VENDOR_VERSION_PATCH 0
#define LDAP_VENDOR_VERSION 10000

/* Client cache, referral chasing and filter generation are always built. */
#define LDAP_CLIENT_CACHE 1
#define LDAP_CHASE_REFERRALS 1
#define LDAP_FILTER_GENERATION 1

#endif /* LDAP_FEATURES_H */
