/* Names of the configuration sources, fixed when the library is built.
 * Never installed. */
#ifndef LDAP_DEFAULTS_H
#define LDAP_DEFAULTS_H

/* The build passes the directory of the system-wide configuration. */
#ifndef LDAP_SYSCONF_DIR
#error "LDAP_SYSCONF_DIR must name the system configuration directory"
#endif

/* The system-wide configuration file. */
#define LDAP_CONF_FILE LDAP_SYSCONF_DIR "/ldap.conf"
/* The per-user file, looked for as HOME/ldaprc, HOME/.ldaprc and ./ldaprc. */
#define LDAP_USERRC_FILE "ldaprc"
/* Prefix of the configuration variables of the environment. */
#define LDAP_ENV_PREFIX "LDAP"
/* The server list of a library that no source configured. */
#define LDAP_DEFAULT_URI "ldap://localhost/"

#endif /* LDAP_DEFAULTS_H */
