/* Two processes that load the same deliverable keep their library-wide
 * defaults apart.
 *
 *   isolation LIBRARY                 runs the test: starts two children
 *   isolation LIBRARY child N         one child (started by the test)
 *
 * Each child loads the library, sets the library-wide size and time limits
 * to its own N, reports that and waits; only when both have set theirs
 * does the parent let them read back the library-wide values and those of
 * a new session. Each must see its own N. The whole test ends within 20
 * seconds, whatever the children do. */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ldap.h"

typedef int (*option_fn)(LDAP *, int, const void *);
typedef int (*get_option_fn)(LDAP *, int, void *);
typedef int (*create_fn)(LDAP **);
typedef int (*unbind_fn)(LDAP *);

static int child(const char *path, int value)
{
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    option_fn set;
    get_option_fn get;
    create_fn create;
    unbind_fn unbind;
    char line[16];
    int size = -1, tlimit = -1, session_size = -1;
    LDAP *ld = NULL;

    if (lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    *(void **)&set = dlsym(lib, "ldap_set_option");
    *(void **)&get = dlsym(lib, "ldap_get_option");
    *(void **)&create = dlsym(lib, "ldap_create");
    *(void **)&unbind = dlsym(lib, "ldap_unbind");
    if (set == NULL || get == NULL || create == NULL || unbind == NULL) return 1;

    if (set(NULL, LDAP_OPT_SIZELIMIT, &value) != 0 || set(NULL, LDAP_OPT_TIMELIMIT, &value) != 0)
        return 1;
    printf("set\n");
    fflush(stdout);
    if (fgets(line, sizeof line, stdin) == NULL || strcmp(line, "go\n") != 0) return 1;

    get(NULL, LDAP_OPT_SIZELIMIT, &size);
    get(NULL, LDAP_OPT_TIMELIMIT, &tlimit);
    if (create(&ld) != LDAP_SUCCESS) return 1;
    get(ld, LDAP_OPT_SIZELIMIT, &session_size);
    unbind(ld);
    printf("%d %d %d\n", size, tlimit, session_size);
    fflush(stdout);
    return size == value && tlimit == value && session_size == value ? 0 : 1;
}

struct kid {
    pid_t pid;
    FILE *to;
    FILE *from;
    int value;
};

static int spawn(const char *self, const char *path, int value, struct kid *k)
{
    int in[2], out[2];
    char num[16];
    if (pipe(in) != 0 || pipe(out) != 0) return -1;
    snprintf(num, sizeof num, "%d", value);
    k->value = value;
    k->pid = fork();
    if (k->pid < 0) return -1;
    if (k->pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execl(self, self, path, "child", num, (char *)NULL);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    k->to = fdopen(in[1], "w");
    k->from = fdopen(out[0], "r");
    return k->to != NULL && k->from != NULL ? 0 : -1;
}

int main(int argc, char **argv)
{
    struct kid kids[2];
    char line[64];
    int i, failed = 0;

    if (argc == 4 && strcmp(argv[2], "child") == 0) return child(argv[1], atoi(argv[3]));
    if (argc != 2) {
        fprintf(stderr, "usage: %s library\n", argv[0]);
        return 2;
    }
    /* A parent that hangs is killed, and its children with it (they read
     * their end of the pipes, which then closes). */
    alarm(20);
    setenv("LDAPNOINIT", "1", 1);
    for (i = 0; i < 2; ++i) {
        if (spawn(argv[0], argv[1], 100 + 11 * i, &kids[i]) != 0) {
            perror("spawn");
            return 1;
        }
    }
    /* Both have set their defaults before either reads. */
    for (i = 0; i < 2; ++i) {
        if (fgets(line, sizeof line, kids[i].from) == NULL || strcmp(line, "set\n") != 0) {
            fprintf(stderr, "child %d did not set its defaults\n", i);
            failed = 1;
        }
    }
    for (i = 0; i < 2; ++i) {
        fputs("go\n", kids[i].to);
        fclose(kids[i].to);
    }
    for (i = 0; i < 2; ++i) {
        int status = 0;
        if (fgets(line, sizeof line, kids[i].from) != NULL)
            printf("child with %d sees: %s", kids[i].value, line);
        fclose(kids[i].from);
        if (waitpid(kids[i].pid, &status, 0) != kids[i].pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            fprintf(stderr, "child with %d saw other values or failed\n", kids[i].value);
            failed = 1;
        }
    }
    return failed;
}
