// String arrays: NULL-terminated arrays of separately allocated strings,
// built and released only through the BER memory functions so that any part
// of the library (or the caller, with ber_memvfree) can release them.
#include <cstring>

#include "ldap_pvt.h"

void ldap_charray_free(char **a)
{
    ber_memvfree(reinterpret_cast<void **>(a));
}

char **ldap_charray_dup(char **a)
{
    if (a == nullptr) return nullptr;
    std::size_t n = 0;
    while (a[n] != nullptr) ++n;

    // The array is zeroed, so a partial copy is always NULL-terminated and
    // can be released as it stands.
    ldapint::OwnedCharray copy(lber::alloc_array<char *>(n + 1));
    if (!copy) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        copy.get()[i] = lber::dup_bytes(a[i], std::strlen(a[i]));
        if (copy.get()[i] == nullptr) return nullptr;
    }
    return copy.release();
}

char **ldap_str2charray(const char *str, const char *brkstr)
{
    if (str == nullptr || brkstr == nullptr) return nullptr;
    lber::Owned<char> work(lber::dup_bytes(str, std::strlen(str)));
    if (!work) return nullptr;

    // An upper bound on the tokens: every byte position where a separator
    // character starts. The tokenizer only looks at character boundaries,
    // a subset of these, so it can never find more separators.
    std::size_t separators = 0;
    for (const char *s = work.get(); *s != '\0'; ++s) {
        if (ldap_utf8_strchr(brkstr, s) != nullptr) ++separators;
    }
    const std::size_t slots = separators + 2;
    ldapint::OwnedCharray res(lber::alloc_array<char *>(slots));
    if (!res) return nullptr;

    std::size_t n = 0;
    char *last = nullptr;
    for (char *tok = ldap_utf8_strtok(work.get(), brkstr, &last); tok != nullptr;
         tok = ldap_utf8_strtok(nullptr, brkstr, &last)) {
        // The bound above holds, but the last slot stays the terminator
        // even if it did not.
        if (n + 1 >= slots) break;
        res.get()[n] = lber::dup_bytes(tok, std::strlen(tok));
        if (res.get()[n] == nullptr) return nullptr;
        ++n;
    }
    return res.release();
}

char *ldap_charray2str(char **a, const char *sep)
{
    if (a == nullptr) return nullptr;
    if (sep == nullptr) sep = " ";
    const std::size_t seplen = std::strlen(sep);

    // Every element is counted with one separator; the last one is not
    // written, and its room holds the terminator instead.
    ber_len_t total = 0;
    for (char **v = a; *v != nullptr; ++v) {
        if (!lber::add_len(total, static_cast<ber_len_t>(seplen), &total) ||
            !lber::add_len(total, static_cast<ber_len_t>(std::strlen(*v)), &total))
            return nullptr;
    }
    if (total == 0) return nullptr;
    ber_len_t size = total - static_cast<ber_len_t>(seplen);
    if (!lber::add_len(size, 1, &size)) return nullptr;

    char *out = static_cast<char *>(ber_memalloc(size));
    if (out == nullptr) return nullptr;
    char *w = out;
    for (char **v = a; *v != nullptr; ++v) {
        if (v != a) {
            std::memcpy(w, sep, seplen);
            w += seplen;
        }
        const std::size_t len = std::strlen(*v);
        std::memcpy(w, *v, len);
        w += len;
    }
    *w = '\0';
    return out;
}
