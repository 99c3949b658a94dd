// The string-filter encoder on arbitrary text.
//
// Properties, for every input:
//  - the encoder succeeds or refuses alike whatever the length form, and
//    leaves nothing allocated;
//  - what it writes is exactly one Filter of RFC 4511 4.5.1 and nothing
//    else: every choice with the parts it must have, in order, each inside
//    its container, and not with exactly one component;
//  - the Filter, rendered back as text with every value byte escaped, is
//    encoded again to the very same bytes whenever its attribute names are
//    plain (letters, digits, '-', '.', ';'); other names are written as
//    they came, and blanks or parentheses in them may read differently.
// Reads and writes outside any buffer are left to the sanitizers.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "ldap-int.h"

namespace {

std::string bytes_of(BerElement *ber)
{
    return std::string(ber->ber_buf != nullptr ? ber->ber_buf : "",
                       lber::ptr_diff(ber->ber_ptr, ber->ber_buf));
}

// The encoding of text, or nothing (ok false) when refused.
std::string encode(const std::string &text, int options, bool *ok)
{
    BerElement *ber = ber_alloc_t(options);
    CHECK(ber != nullptr, "element");
    *ok = ldap_int_put_filter(ber, text.c_str()) == 0;
    std::string out = *ok ? bytes_of(ber) : std::string();
    ber_free(ber, 1);
    return out;
}

// A strict reader of one Filter that renders it back as text.
class FilterReader {
public:
    explicit FilterReader(const std::string &bytes)
    {
        ber_init_w_nullc(&ber_, 0);
        ber_.ber_buf = ber_.ber_ptr = const_cast<char *>(bytes.data());
        ber_.ber_end = ber_.ber_buf + bytes.size();
    }
    // Exactly one Filter and nothing after it.
    bool read(std::string *text)
    {
        return filter(ber_.ber_end, text, 0) && ber_.ber_ptr == ber_.ber_end;
    }
    bool plain() const { return plain_; }

private:
    bool before(const char *end) const
    {
        return reinterpret_cast<std::uintptr_t>(ber_.ber_ptr) < reinterpret_cast<std::uintptr_t>(end);
    }
    ber_tag_t peek(const char *end)
    {
        ber_len_t len;
        if (!before(end)) return BER_NOTAG;
        return ber_peek_tag(&ber_, &len);
    }
    // Steps into the element, which must be tag and lie within end.
    bool enter(ber_tag_t tag, const char *end, char **inner)
    {
        ber_len_t len;
        if (!before(end) || ber_skip_tag(&ber_, &len) != tag) return false;
        *inner = ber_.ber_ptr + len;
        return *inner <= end;
    }
    bool octets(ber_tag_t tag, const char *end, std::string *out)
    {
        char *inner;
        if (!enter(tag, end, &inner)) return false;
        out->assign(ber_.ber_ptr, inner);
        ber_.ber_ptr = inner;
        return true;
    }
    static std::string escaped(const std::string &v)
    {
        std::string out;
        char buf[4];
        for (unsigned char c : v) {
            std::snprintf(buf, sizeof buf, "\\%02x", c);
            out += buf;
        }
        return out;
    }
    // A numeric OID, or a descriptor: a letter, then letters, digits and
    // hyphens.
    static bool rule_name(const std::string &r)
    {
        if (ldap_is_attr_oid(r)) return true;
        if (r.empty() || !std::isalpha(static_cast<unsigned char>(r[0]))) return false;
        for (unsigned char c : r) {
            if (!std::isalnum(c) && c != '-') return false;
        }
        return true;
    }
    void name(const std::string &n)
    {
        if (!n.empty() && !ldap_is_attr_desc(n)) plain_ = false;
    }

    bool filter(const char *end, std::string *text, int depth)
    {
        if (depth > 200) return false;
        const ber_tag_t tag = peek(end);
        char *inner;
        std::string attr, value;
        switch (tag) {
        case 0xa0:
        case 0xa1:
        case 0xa2: {
            if (!enter(tag, end, &inner)) return false;
            *text += tag == 0xa0 ? "(&" : (tag == 0xa1 ? "(|" : "(!");
            int n = 0;
            while (before(inner)) {
                if (!filter(inner, text, depth + 1)) return false;
                ++n;
            }
            if (tag == 0xa2 && n != 1) return false;
            *text += ")";
            return ber_.ber_ptr == inner;
        }
        case 0xa3:
        case 0xa5:
        case 0xa6:
        case 0xa8: {
            if (!enter(tag, end, &inner) || !octets(LBER_OCTETSTRING, inner, &attr) ||
                !octets(LBER_OCTETSTRING, inner, &value) || ber_.ber_ptr != inner)
                return false;
            if (tag != 0xa3) CHECK(ldap_is_attr_desc(attr), std::string("tested attribute: ") + attr);
            name(attr);
            const char *op = tag == 0xa3 ? "=" : (tag == 0xa5 ? ">=" : (tag == 0xa6 ? "<=" : "~="));
            *text += "(" + attr + op + escaped(value) + ")";
            return true;
        }
        case 0x87:
            if (!octets(0x87, end, &attr)) return false;
            name(attr);
            *text += "(" + attr + "=*)";
            return true;
        case 0xa4: {
            char *seq;
            if (!enter(tag, end, &inner) || !octets(LBER_OCTETSTRING, inner, &attr) ||
                !enter(LBER_SEQUENCE, inner, &seq))
                return false;
            name(attr);
            // initial only first, final only last, none of them empty
            std::string initial, final_piece, anys;
            bool has_final = false;
            int n = 0;
            while (before(seq)) {
                const ber_tag_t t = peek(seq);
                if (has_final || (t == 0x80 && n != 0) || (t != 0x80 && t != 0x81 && t != 0x82))
                    return false;
                if (!octets(t, seq, &value) || value.empty()) return false;
                if (t == 0x80) initial = escaped(value);
                if (t == 0x81) anys += escaped(value) + "*";
                if (t == 0x82) {
                    final_piece = escaped(value);
                    has_final = true;
                }
                ++n;
            }
            if (ber_.ber_ptr != seq || seq != inner) return false;
            // No pieces at all is written as "**": a lone "*" is presence.
            *text += "(" + attr + "=" + (n == 0 ? "**" : initial + "*" + anys + final_piece) + ")";
            return true;
        }
        case 0xa9: {
            std::string rule;
            if (!enter(tag, end, &inner)) return false;
            if (peek(inner) == 0x81 && !octets(0x81, inner, &rule)) return false;
            if (peek(inner) == 0x82 && !octets(0x82, inner, &attr)) return false;
            if (!octets(0x83, inner, &value)) return false;
            // dnAttributes only when TRUE: FALSE is its default, which DER
            // leaves out.
            bool dn = false;
            if (peek(inner) == 0x84) {
                char *b;
                if (!enter(0x84, inner, &b) || b - ber_.ber_ptr != 1) return false;
                CHECK(*ber_.ber_ptr != 0, "dnAttributes FALSE written");
                dn = true;
                ber_.ber_ptr = b;
            }
            if (ber_.ber_ptr != inner) return false;
            CHECK(!attr.empty() || !rule.empty(), "extensible without attribute or rule");
            if (!rule.empty()) CHECK(rule_name(rule), std::string("rule name: ") + rule);
            if (!attr.empty()) CHECK(ldap_is_attr_desc(attr), std::string("extensible attribute: ") + attr);
            *text += "(" + attr + (dn ? ":dn" : "") + (rule.empty() ? "" : ":" + rule) + ":=" +
                     escaped(value) + ")";
            return true;
        }
        default:
            return false;
        }
    }

    BerElement ber_;
    bool plain_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The encoder takes a C string: the text ends at the first zero byte.
    const std::string text(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    bool der_ok, ber_ok;
    const std::string der = encode(text, LBER_USE_DER, &der_ok);
    const std::string ber = encode(text, 0, &ber_ok);
    CHECK(der_ok == ber_ok, std::string("both length forms agree: ") + text);
    if (!der_ok) return 0;

    std::string rendered, rendered_ber;
    FilterReader reader(der);
    CHECK(reader.read(&rendered), std::string("one well-formed Filter (DER): ") + text);
    FilterReader long_form(ber);
    CHECK(long_form.read(&rendered_ber), std::string("one well-formed Filter (long lengths): ") + text);
    CHECK(rendered == rendered_ber, std::string("both length forms hold the same Filter: ") + text);

    bool again_ok;
    const std::string again = encode(rendered, LBER_USE_DER, &again_ok);
    if (reader.plain()) {
        CHECK(again_ok, std::string("the rendered filter is accepted: ") + text + " -> " + rendered);
        CHECK(again == der, std::string("the rendered filter encodes alike: ") + text + " -> " + rendered);
    }
    return 0;
}
