// Friendly names: a map file of "terse<TAB>display" lines, loaded into the
// application's map variable by the first lookup and kept there until the
// application frees it.
//
// The file is read twice: once to count the lines that may hold an entry,
// so the map is allocated once at its size, and once to fill it. Lines are
// read in pieces of at most kLineMax - 1 bytes; a longer line is read as
// several lines. The display name is taken as it stands after the first
// tab (further tabs and quotation marks included); only the line end is
// removed, and a carriage return before it, so a map written on a system
// with two-byte line ends reads the same.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ldap_pvt.h"

namespace {

constexpr int kLineMax = 4096;

inline unsigned char ascii_lower(unsigned char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool equals_nocase(const char *a, const char *b) noexcept
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (ascii_lower(static_cast<unsigned char>(*a)) != ascii_lower(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

void free_map(LDAPFriendlyMap *map) noexcept
{
    if (map == nullptr) return;
    for (LDAPFriendlyMap *e = map; e->lf_unfriendly != nullptr; ++e) {
        ber_memfree(e->lf_unfriendly);
        ber_memfree(e->lf_friendly);
    }
    ber_memfree(map);
}

using OwnedMap = lber::Holder<LDAPFriendlyMap, free_map>;

struct File {
    explicit File(const char *name) : f(std::fopen(name, "r")) {}
    ~File()
    {
        if (f != nullptr) std::fclose(f);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    std::FILE *f;
};

// Fills entries from the pieces of f, at most `limit` of them counting every
// piece that is not a comment. Returns false when memory runs out.
bool read_entries(std::FILE *f, LDAPFriendlyMap *entries, std::size_t limit) noexcept
{
    char line[kLineMax];
    std::size_t seen = 0;
    std::size_t n = 0;
    while (seen < limit && std::fgets(line, sizeof line, f) != nullptr) {
        if (line[0] == '#') continue;
        ++seen;
        std::size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
        char *tab = std::strchr(line, '\t');
        if (tab == nullptr) continue;
        const std::size_t ulen = static_cast<std::size_t>(tab - line);
        char *terse = lber::dup_bytes(line, ulen);
        char *display = lber::dup_bytes(tab + 1, len - ulen - 1);
        if (terse == nullptr || display == nullptr) {
            ber_memfree(terse);
            ber_memfree(display);
            return false;
        }
        entries[n].lf_unfriendly = terse;
        entries[n].lf_friendly = display;
        ++n;
    }
    return true;
}

// The map of the file, or NULL when it cannot be read or memory runs out;
// a file without entries gives an empty map.
LDAPFriendlyMap *load_map(const char *filename) noexcept
{
    File file(filename);
    if (file.f == nullptr) return nullptr;

    char line[kLineMax];
    std::size_t count = 0;
    while (std::fgets(line, sizeof line, file.f) != nullptr) {
        if (line[0] != '#') ++count;
    }
    std::rewind(file.f);

    // The array is zeroed: it stays terminated however many entries the
    // second reading fills, and can be released at any point.
    OwnedMap map(lber::alloc_array<LDAPFriendlyMap>(count + 1));
    if (!map) return nullptr;
    if (!read_entries(file.f, map.get(), count)) return nullptr;
    return map.release();
}

}  // namespace

char *ldap_friendly_name(const char *filename, const char *uname, LDAPFriendlyMap **map)
{
    // The answer is uname itself whenever there is no display name for it,
    // and the interface hands out a plain char *.
    char *self = const_cast<char *>(uname);
    if (map == nullptr) {
        errno = EINVAL;
        return self;
    }
    if (*map == nullptr) {
        // Nothing is kept when loading fails, so the next call tries again.
        if (filename == nullptr) return self;
        *map = load_map(filename);
        if (*map == nullptr) return self;
    }
    if (uname == nullptr) return self;
    for (const LDAPFriendlyMap *e = *map; e->lf_unfriendly != nullptr; ++e) {
        if (equals_nocase(uname, e->lf_unfriendly)) return e->lf_friendly;
    }
    return self;
}

void ldap_free_friendlymap(LDAPFriendlyMap **map)
{
    if (map == nullptr || *map == nullptr) return;
    free_map(*map);
    *map = nullptr;
}
