/* Loads a deliverable and resolves every name of the export table by name,
 * whatever the table says of it; the table's order is the ordinal order of
 * the module definition. Fails unless all 200 resolve. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    void *lib;
    FILE *table;
    char line[256];
    int resolved = 0, failed = 0;

    if (argc != 3) {
        fprintf(stderr, "usage: %s library table\n", argv[0]);
        return 2;
    }
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    table = fopen(argv[2], "r");
    if (table == NULL) {
        perror(argv[2]);
        return 1;
    }
    while (fgets(line, sizeof line, table) != NULL) {
        int ordinal;
        char name[128], state[32];
        if (line[0] == '#') continue;
        if (sscanf(line, "%d %127s %31s", &ordinal, name, state) != 3) continue;
        if (dlsym(lib, name) == NULL) {
            fprintf(stderr, "ordinal %d %s does not resolve\n", ordinal, name);
            ++failed;
        } else {
            ++resolved;
        }
    }
    fclose(table);
    dlclose(lib);
    printf("%d names resolved, %d failed\n", resolved, failed);
    return failed == 0 && resolved == 200 ? 0 : 1;
}
