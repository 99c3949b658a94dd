// Every reader of entries and references on arbitrary bytes, taken as a
// received message's contents after its message id.
//
// Properties, for every input:
//  - no reader reads outside the message (its buffer ends where the data
//    ends, so the sanitizer sees any overread), leaks, or moves the
//    message's own element;
//  - failures are the documented codes (decoding error, no memory) with
//    NULL results; argument-free successes leave ld_errno alone;
//  - reading again gives the same result: two walks over the attribute
//    names agree, and so do their values;
//  - the values looked up right after the walk handed out a name equal
//    those found by a search from the start of the list (the recorded walk
//    cleared), for texts and counted values alike.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ldap-int.h"

namespace {

constexpr int kUntouched = 0x4242;

LDAP *handle()
{
    static LDAP *ld = [] {
        setenv("LDAPNOINIT", "1", 1);
        LDAP *h = nullptr;
        CHECK(ldap_create(&h) == 0, "handle");
        return h;
    }();
    return ld;
}

// A message over exactly the bytes given, in a buffer of its own.
struct Message {
    Message(const uint8_t *data, size_t size)
    {
        msg = static_cast<LDAPMessage *>(ber_memcalloc(1, sizeof(LDAPMessage)));
        BerElement *ber = ber_alloc_t(0);
        CHECK(msg != nullptr && ber != nullptr, "message");
        if (size != 0) {
            ber->ber_buf = static_cast<char *>(ber_memalloc(static_cast<ber_len_t>(size)));
            CHECK(ber->ber_buf != nullptr, "buffer");
            std::memcpy(ber->ber_buf, data, size);
            ber->ber_ptr = ber->ber_buf;
            ber->ber_end = ber->ber_buf + size;
        }
        msg->lm_ber = ber;
        msg->lm_msgtype = 0x64;
        saved = *ber;
    }
    ~Message()
    {
        ber_free(msg->lm_ber, 1);
        ber_memfree(msg);
    }
    void unchanged() const
    {
        const BerElement *ber = msg->lm_ber;
        CHECK(ber->ber_buf == saved.ber_buf && ber->ber_ptr == saved.ber_ptr &&
                    ber->ber_end == saved.ber_end,
                "the message's element is not moved");
    }
    LDAPMessage *msg;
    BerElement saved;
};

bool failure_code(int rc) { return rc == LDAP_DECODING_ERROR || rc == LDAP_NO_MEMORY; }

// The outcome of a value read as text: the values, or the code.
std::string show(LDAP *ld, char **v)
{
    if (v == nullptr) return "null " + std::to_string(ld->ld_errno);
    std::string out;
    for (char **p = v; *p != nullptr; ++p) out += std::string(*p) + '\n';
    ldap_value_free(v);
    return out;
}

std::string show(LDAP *ld, berval **v)
{
    if (v == nullptr) return "null " + std::to_string(ld->ld_errno);
    std::string out;
    for (berval **p = v; *p != nullptr; ++p) {
        CHECK((*p)->bv_val == nullptr ? (*p)->bv_len == 0 : (*p)->bv_val[(*p)->bv_len] == '\0',
                "values end with a zero byte");
        out += std::to_string((*p)->bv_len) + ':' + std::string((*p)->bv_val != nullptr ? (*p)->bv_val : "", (*p)->bv_len);
    }
    ldap_value_free_len(v);
    return out;
}

template <typename Result>
std::string values(LDAP *ld, Result result)
{
    ld->ld_errno = kUntouched;
    std::string out = show(ld, result);
    CHECK(out.rfind("null ", 0) != 0 || ld->ld_errno == kUntouched || failure_code(ld->ld_errno),
            "value failures are decoding or memory errors");
    return out;
}

struct Read {
    std::string name;
    std::string values;  // counted values | texts
    bool operator==(const Read &o) const { return name == o.name && values == o.values; }
};

std::string both(LDAP *ld, LDAPMessage *msg, const char *name)
{
    return values(ld, ldap_get_values_len(ld, msg, name)) + "|" + values(ld, ldap_get_values(ld, msg, name));
}

// One walk: every name, with its values read right after it.
std::vector<Read> walk(LDAP *ld, Message &m)
{
    std::vector<Read> out;
    BerElement *cursor = nullptr;
    ld->ld_errno = kUntouched;
    char *a = ldap_first_attribute(ld, m.msg, &cursor);
    CHECK((a == nullptr) == (cursor == nullptr), "a cursor exactly with a name");
    while (a != nullptr) {
        out.push_back({a, both(ld, m.msg, a)});
        ldap_memfree(a);
        ld->ld_errno = kUntouched;
        a = ldap_next_attribute(ld, m.msg, cursor);
        // Bound the work on lists of many tiny attributes.
        if (out.size() > 256) {
            ldap_memfree(a);
            a = nullptr;
        }
    }
    CHECK(ld->ld_errno == kUntouched || failure_code(ld->ld_errno), "walk failures");
    ber_free(cursor, 0);
    m.unchanged();
    return out;
}

std::string urls_of(char **urls)
{
    std::string out;
    for (char **p = urls; p != nullptr && *p != nullptr; ++p) out += std::string(*p) + '\n';
    ldap_value_free(urls);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    LDAP *ld = handle();
    Message m(data, size);

    ld->ld_errno = kUntouched;
    char *dn = ldap_get_dn(ld, m.msg);
    CHECK(dn != nullptr || failure_code(ld->ld_errno), "ldap_get_dn failure code");
    ldap_memfree(dn);
    m.unchanged();

    const std::vector<Read> first = walk(ld, m);
    const std::vector<Read> second = walk(ld, m);
    CHECK(first == second, "a second walk reads the same");

    // Without the recorded walk every lookup searches from the start; the
    // answers must not change.
    for (const Read &r : first) {
        ld->ld_walk = ldap_int_attr_walk{};
        CHECK(both(ld, m.msg, r.name.c_str()) == r.values,
                "a lookup from the start finds the same values");
    }
    values(ld, ldap_get_values_len(ld, m.msg, "objectClass"));
    m.unchanged();

    LDAPControl **ctrls = nullptr;
    const int crc = ldap_get_entry_controls(ld, m.msg, &ctrls);
    CHECK(crc == 0 || failure_code(crc), "entry control codes");
    CHECK(crc == 0 || ctrls == nullptr, "no controls after a failure");
    ldap_controls_free(ctrls);
    m.unchanged();

    m.msg->lm_msgtype = 0x73;
    char **urls = nullptr;
    ctrls = nullptr;
    const int rc1 = ldap_parse_reference(ld, m.msg, &urls, &ctrls, 0);
    CHECK(rc1 == 0 || failure_code(rc1), "reference codes");
    const std::string with_controls = urls_of(urls);
    ldap_controls_free(ctrls);
    const int rc2 = ldap_parse_reference(ld, m.msg, &urls, nullptr, 0);
    CHECK(rc2 == 0 || failure_code(rc2), "reference codes");
    CHECK(rc2 == 0 || urls == nullptr, "no URLs after a failure to read them");
    const std::string without = urls_of(urls);
    if (rc1 == 0) CHECK(rc2 == 0 && with_controls == without, "the URLs read alike");
    m.unchanged();
    return 0;
}
