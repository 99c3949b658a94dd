// Property: whatever bytes arrive, decoding never reads outside the data,
// never leaks, and a failed ber_scanf hands out no allocated output.
//
// The input goes through the decoder the way the LDAP layer takes a message
// apart (envelope, then the operation by its tag, then controls) and through
// a set of stand-alone formats and element walks. Each run gets an element
// whose buffer ends exactly at the data, so the sanitizer sees any overread.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lber.h"

namespace {

// The contract is checked, not only survived: a broken promise stops the
// fuzzer like a crash would.
void require(bool ok)
{
    if (!ok) __builtin_trap();
}

struct Element {
    explicit Element(const uint8_t *data, size_t size)
    {
        berval bv{static_cast<ber_len_t>(size),
                  const_cast<char *>(reinterpret_cast<const char *>(data))};
        ber = ber_init(&bv);
        require(ber != nullptr);
        if (ber->ber_buf == nullptr) return;
        // ber_init's buffer is a whole 1024-byte block; trim it to the data.
        auto *buf = static_cast<char *>(ber_memrealloc(ber->ber_buf, static_cast<ber_len_t>(size)));
        require(buf != nullptr);
        ber->ber_buf = buf;
        ber->ber_ptr = buf;
        ber->ber_end = buf + size;
    }
    ~Element() { ber_free(ber, 1); }
    Element(const Element &) = delete;
    Element &operator=(const Element &) = delete;
    BerElement *ber;
};

void free_strings(char **vec)
{
    if (vec == nullptr) return;
    for (char **s = vec; *s != nullptr; ++s) ber_memfree(*s);
    ber_memfree(vec);
}

// Every output a format below can produce, released in one place.
struct Outputs {
    char *a1 = nullptr;
    char *a2 = nullptr;
    char *a3 = nullptr;
    berval o{};
    berval *O = nullptr;
    berval **V = nullptr;
    char **v = nullptr;
    char *B = nullptr;
    ber_len_t bits = 0;
    ber_int_t i = 0;
    ber_int_t b = 0;
    ber_len_t len = 0;
    ber_tag_t t = 0;

    bool none_allocated() const
    {
        return a1 == nullptr && a2 == nullptr && a3 == nullptr && o.bv_val == nullptr &&
               O == nullptr && V == nullptr && v == nullptr && B == nullptr;
    }
    void release()
    {
        ber_memfree(a1);
        ber_memfree(a2);
        ber_memfree(a3);
        ber_memfree(o.bv_val);
        ber_bvfree(O);
        ber_bvecfree(V);
        free_strings(v);
        ber_memfree(B);
        *this = Outputs{};
    }
};

// After a scanf: either it worked, or nothing it allocated is left.
bool check(ber_tag_t rc, Outputs &out)
{
    const bool ok = rc != BER_NOTAG;
    if (!ok) require(out.none_allocated());
    out.release();
    return ok;
}

ber_tag_t callback_string(BerElement *ber, void *data, int mode)
{
    auto *s = static_cast<char **>(data);
    if (mode == 0) return ber_get_stringa(ber, s);
    ber_memfree(*s);
    *s = nullptr;
    return 0;
}

// Controls [0] SEQUENCE OF { oid, criticality?, value? }, walked element by
// element the way controls are collected.
void controls(BerElement *ber)
{
    ber_len_t len;
    if (ber_peek_tag(ber, &len) != 0xa0) return;
    char *last;
    for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != BER_NOTAG;
         tag = ber_next_element(ber, &len, last)) {
        Outputs out;
        if (!check(ber_scanf(ber, "{a", &out.a1), out)) return;
        if (ber_peek_tag(ber, &len) == LBER_BOOLEAN && !check(ber_scanf(ber, "b", &out.b), out))
            return;
        if (ber_peek_tag(ber, &len) == LBER_OCTETSTRING && !check(ber_scanf(ber, "O", &out.O), out))
            return;
        if (!check(ber_scanf(ber, "}"), out)) return;
    }
}

// One LDAPMessage: envelope, operation by tag, then controls.
void message(const uint8_t *data, size_t size)
{
    Element e(data, size);
    Outputs out;
    ber_int_t id = 0;
    ber_tag_t op = 0;
    if (!check(ber_scanf(e.ber, "{it", &id, &op), out)) return;
    ber_len_t len;
    switch (op) {
    case 0x64: {  // SearchResultEntry: dn, then each attribute with its values
        if (!check(ber_scanf(e.ber, "{a", &out.a1), out)) return;
        char *last;
        ber_tag_t tag = ber_first_element(e.ber, &len, &last);
        for (int n = 0; tag != BER_NOTAG; ++n, tag = ber_next_element(e.ber, &len, last)) {
            // Alternate the value forms and skipping, as different callers do.
            const ber_tag_t rc = n % 3 == 0 ? ber_scanf(e.ber, "{a[V]}", &out.a2, &out.V)
                               : n % 3 == 1 ? ber_scanf(e.ber, "{a[v]}", &out.a2, &out.v)
                                            : ber_scanf(e.ber, "x");
            if (!check(rc, out)) return;
        }
        if (!check(ber_scanf(e.ber, "}"), out)) return;
        break;
    }
    case 0x73:  // SearchResultReference
        if (!check(ber_scanf(e.ber, "{v}", &out.v), out)) return;
        break;
    case 0x61:
    case 0x65:
    case 0x67:
    case 0x69:
    case 0x6b:
    case 0x6d:
    case 0x6f:
    case 0x78:  // LDAPResult and its extensions
        if (!check(ber_scanf(e.ber, "{eaa", &out.i, &out.a1, &out.a2), out)) return;
        if (ber_peek_tag(e.ber, &len) == 0xa3 && !check(ber_scanf(e.ber, "{v}", &out.v), out))
            return;
        if (ber_peek_tag(e.ber, &len) == 0x87 && !check(ber_scanf(e.ber, "O", &out.O), out))
            return;
        if (ber_peek_tag(e.ber, &len) == 0x8a && !check(ber_scanf(e.ber, "a", &out.a3), out))
            return;
        if (ber_peek_tag(e.ber, &len) == 0x8b && !check(ber_scanf(e.ber, "O", &out.O), out))
            return;
        if (!check(ber_scanf(e.ber, "}"), out)) return;
        break;
    default:
        if (!check(ber_scanf(e.ber, "x"), out)) return;
        break;
    }
    controls(e.ber);
}

// Stand-alone formats, each on a fresh element.
void formats(const uint8_t *data, size_t size)
{
    char sbuf[16];
    ber_len_t slen = sizeof sbuf;
    char *cb = nullptr;
    for (int k = 0; k < 12; ++k) {
        Element e(data, size);
        Outputs out;
        ber_tag_t rc = BER_NOTAG;
        switch (k) {
        case 0: rc = ber_scanf(e.ber, "{eaa}", &out.i, &out.a1, &out.a2); break;
        case 1: rc = ber_scanf(e.ber, "{a{{O[V]}}}", &out.a1, &out.O, &out.V); break;
        case 2: rc = ber_scanf(e.ber, "{xa}", &out.a1); break;
        case 3: rc = ber_scanf(e.ber, "v", &out.v); break;
        case 4: rc = ber_scanf(e.ber, "V", &out.V); break;
        case 5: rc = ber_scanf(e.ber, "{Bb}", &out.B, &out.bits, &out.b); break;
        case 6: rc = ber_scanf(e.ber, "T{lx}", &out.t, &out.len); break;
        case 7: rc = ber_scanf(e.ber, "{i{v}o}", &out.i, &out.v, &out.o); break;
        case 8:
            slen = sizeof sbuf;
            rc = ber_scanf(e.ber, "{sn}", sbuf, &slen);
            if (rc != BER_NOTAG) require(slen < sizeof sbuf && sbuf[slen] == '\0');
            break;
        case 9:
            rc = ber_scanf(e.ber, "{!a}", callback_string, &cb, &out.a1);
            if (rc == BER_NOTAG) require(cb == nullptr);
            ber_memfree(cb);
            cb = nullptr;
            break;
        case 10: rc = ber_scanf(e.ber, "[tV]", &out.t, &out.V); break;
        case 11: rc = ber_scanf(e.ber, "{OaB}", &out.O, &out.a1, &out.B, &out.bits); break;
        }
        check(rc, out);
    }
}

// Nested element walk: constructed elements are entered, the others taken as
// values; the cursor must only ever move forward and stay within the data.
void walk(BerElement *ber, int depth)
{
    ber_len_t len;
    char *last;
    for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != BER_NOTAG;
         tag = ber_next_element(ber, &len, last)) {
        char *const before = ber->ber_ptr;
        if ((tag & LBER_CONSTRUCTED) != 0 && depth < 16) {
            walk(ber, depth + 1);
            if (ber->ber_ptr == before) return;
        } else {
            berval *bv = nullptr;
            const ber_tag_t rc = ber_get_stringal(ber, &bv);
            require(rc == BER_NOTAG ? bv == nullptr : bv != nullptr);
            if (bv != nullptr) require(bv->bv_len == len);
            ber_bvfree(bv);
            if (rc == BER_NOTAG) return;
        }
        require(ber->ber_ptr > before && ber->ber_ptr <= ber->ber_end);
    }
}

void walks(const uint8_t *data, size_t size)
{
    {
        Element e(data, size);
        walk(e.ber, 0);
    }
    {
        // Flat walk that skips each member, with a duplicate peeking ahead.
        Element e(data, size);
        ber_len_t len;
        char *last;
        for (ber_tag_t tag = ber_first_element(e.ber, &len, &last); tag != BER_NOTAG;
             tag = ber_next_element(e.ber, &len, last)) {
            BerElement *dup = ber_dup(e.ber);
            require(dup != nullptr);
            char *const at = e.ber->ber_ptr;
            char *s = nullptr;
            if (ber_get_stringa(dup, &s) != BER_NOTAG) require(s != nullptr && std::strlen(s) <= len);
            ber_memfree(s);
            ber_free(dup, 0);
            require(e.ber->ber_ptr == at);
            Outputs out;
            if (!check(ber_scanf(e.ber, "x"), out)) break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    message(data, size);
    formats(data, size);
    walks(data, size);
    return 0;
}
