/* Declaration helpers shared by the public headers. */
#ifndef LDAP_CDEFS_H
#define LDAP_CDEFS_H

#ifdef __cplusplus
#define LDAP_BEGIN_DECL extern "C" {
#define LDAP_END_DECL }
#else
#define LDAP_BEGIN_DECL
#define LDAP_END_DECL
#endif

/* Marks a declaration as part of the exported interface. Everything else
 * in the libraries is built with hidden visibility. */
#if defined(__GNUC__) || defined(__clang__)
#define LDAP_EXPORT __attribute__((visibility("default")))
#else
#define LDAP_EXPORT
#endif

#define LBER_F(type) LDAP_EXPORT type
#define LDAP_F(type) LDAP_EXPORT type
#define LBER_V(type) extern LDAP_EXPORT type
#define LDAP_V(type) extern LDAP_EXPORT type

#endif /* LDAP_CDEFS_H */
