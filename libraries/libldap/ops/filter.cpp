// The string form of search filters (RFC 4515, with the escapes of RFC 1960
// as well) written straight into a request as the protocol's Filter
// (RFC 4511 4.5.1), without building a tree first:
//
//   Filter ::= CHOICE { and [0] SET OF Filter, or [1] SET OF Filter,
//                       not [2] Filter, equalityMatch [3], substrings [4],
//                       greaterOrEqual [5], lessOrEqual [6], present [7],
//                       approxMatch [8], extensibleMatch [9] }
//
// The text is read in place: each piece is a view of the caller's text,
// bounded by the parenthesis that matches its opening one. Only a value is
// copied, because undoing its escapes works in place.
//
// What is accepted beyond RFC 4515, because existing callers write it:
//  - a filter without parentheses ("cn=x"), and blanks around the filter;
//  - "\c" for a character c that is no hexadecimal digit stands for c;
//  - any text before '=' as the attribute of equality, substring and
//    presence filters (the other kinds test theirs);
//  - and and or with no components: "(&)" and "(|)" are RFC 4526's
//    absolute true and false.
// What it refuses although the text has balanced parentheses: an empty
// text, several filters in a row, and a not of other than one component,
// none of which is a Filter the server could decode.
// A matching rule is named by a numeric OID or by a descriptor
// ("caseExactMatch"), as RFC 4512 writes an oid; ":dn" is matched without
// regard to case, as every literal of the ABNF is.
//
// Nesting is followed to kMaxDepth levels of and/or/not: the encoder
// recurses once per level, and a hostile text of a few kilobytes must not
// be able to exhaust the stack.
#include <cstring>

#include "ldap-int.h"
#include "ldap_log.h"

namespace {

constexpr ber_tag_t kAnd = 0xa0;
constexpr ber_tag_t kOr = 0xa1;
constexpr ber_tag_t kNot = 0xa2;
constexpr ber_tag_t kEquality = 0xa3;
constexpr ber_tag_t kSubstrings = 0xa4;
constexpr ber_tag_t kGreaterOrEqual = 0xa5;
constexpr ber_tag_t kLessOrEqual = 0xa6;
constexpr ber_tag_t kPresent = 0x87;
constexpr ber_tag_t kApprox = 0xa8;
constexpr ber_tag_t kExtensible = 0xa9;
// Parts of SubstringFilter and MatchingRuleAssertion.
constexpr ber_tag_t kInitial = 0x80;
constexpr ber_tag_t kAny = 0x81;
constexpr ber_tag_t kFinal = 0x82;
constexpr ber_tag_t kRule = 0x81;
constexpr ber_tag_t kType = 0x82;
constexpr ber_tag_t kMatchValue = 0x83;
constexpr ber_tag_t kDnAttributes = 0x84;

constexpr int kMaxDepth = 128;
constexpr std::size_t npos = std::string_view::npos;

using Text = std::string_view;

// The text of a piece for the trace lines.
int width(Text s) { return static_cast<int>(s.size()); }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::size_t skip_blanks(Text s, std::size_t i)
{
    while (i < s.size() && blank(s[i])) ++i;
    return i;
}

int hex2value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The ')' that closes the parenthesis opened just before s[from], or npos.
// A backslash hides the character after it, a backslash included.
std::size_t find_right_paren(Text s, std::size_t from)
{
    int depth = 1;
    bool escaped = false;
    for (std::size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (!escaped) {
            if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                return i;
            }
        }
        escaped = c == '\\' && !escaped;
    }
    return npos;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 4515's dnattrs literal, "dn" in any case.
bool is_dn_flag(Text s)
{
    return s.size() == 2 && (s[0] == 'd' || s[0] == 'D') && (s[1] == 'n' || s[1] == 'N');
}

// A matching rule's name: a numeric OID, or a descriptor (a letter, then
// letters, digits and hyphens; RFC 4512 1.4).
bool is_rule_name(Text s)
{
    if (ldap_is_attr_oid(s)) return true;
    if (s.empty() || !ascii_letter(s.front())) return false;
    for (const char c : s) {
        if (!ascii_letter(c) && !ascii_digit(c) && c != '-') return false;
    }
    return true;
}

bool put_len(BerElement *ber, const char *fmt, ber_tag_t tag, Text s)
{
    return ber_printf(ber, fmt, tag, s.data(), static_cast<ber_len_t>(s.size())) != -1;
}

// A writable copy of a value, whose escapes are then undone piece by piece.
class Value {
public:
    explicit Value(Text s) : buf_(lber::dup_bytes(s.data(), s.size())), len_(s.size()) {}
    bool ok() const { return buf_.get() != nullptr; }
    Text text() const { return Text(buf_.get(), len_); }
    // Unescapes [begin, begin + n) in place: the bytes that result, or none
    // (data() NULL) for a bad escape.
    Text unescape(std::size_t begin, std::size_t n)
    {
        char *p = buf_.get() + begin;
        const ber_slen_t len = ldap_pvt_filter_value_unescape(p, static_cast<ber_len_t>(n));
        if (len < 0) return Text();
        return Text(p, static_cast<std::size_t>(len));
    }

private:
    lber::Owned<char> buf_;
    std::size_t len_;
};

bool put_substring_filter(BerElement *ber, Text type, Text val)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "put_substring_filter \"%.*s=%.*s\"\n", width(type),
                    type.data(), width(val), val.data());
    Value v(val);
    if (!v.ok() || !put_len(ber, "t{o{", kSubstrings, type)) return false;

    // Pieces between unescaped '*': before the first one initial, between
    // two of them any, after the last one final; empty ones are left out.
    ber_tag_t tag = kInitial;
    std::size_t start = 0;
    for (;;) {
        const Text rest = v.text().substr(start);
        const char *star = ldap_pvt_find_wildcard(rest);
        const std::size_t n = star != nullptr ? lber::ptr_diff(star, rest.data()) : rest.size();
        if (star == nullptr) tag = kFinal;
        if (n != 0) {
            const Text piece = v.unescape(start, n);
            if (piece.data() == nullptr || !put_len(ber, "to", tag, piece)) return false;
        }
        if (star == nullptr) break;
        start += n + 1;
        tag = kAny;
    }
    return ber_printf(ber, "N}N}") != -1;
}

// "attr:dn:rule:=value" and its shorter forms; t is the text before ":=".
bool put_extensible_filter(BerElement *ber, Text t, Text val)
{
    Text attr = t;
    Text rule;
    bool dn = false;
    const std::size_t c1 = t.find(':');
    if (c1 != npos) {
        attr = t.substr(0, c1);
        const Text rest = t.substr(c1 + 1);
        const std::size_t c2 = rest.find(':');
        if (c2 == npos) {
            if (is_dn_flag(rest))
                dn = true;
            else
                rule = rest;
        } else {
            if (!is_dn_flag(rest.substr(0, c2))) return false;
            dn = true;
            rule = rest.substr(c2 + 1);
        }
    }
    if (attr.empty() && rule.empty()) return false;
    if (!attr.empty() && !ldap_is_attr_desc(attr)) return false;
    if (!rule.empty() && !is_rule_name(rule)) return false;

    Value v(val);
    if (!v.ok()) return false;
    const Text value = v.unescape(0, val.size());
    if (value.data() == nullptr) return false;
    if (ber_printf(ber, "t{", kExtensible) == -1) return false;
    if (!rule.empty() && !put_len(ber, "to", kRule, rule)) return false;
    if (!attr.empty() && !put_len(ber, "to", kType, attr)) return false;
    if (!put_len(ber, "to", kMatchValue, value)) return false;
    // dnAttributes is DEFAULT FALSE: a default value is left out of the
    // encoding (RFC 4511 5.1), so only TRUE is written.
    if (dn && ber_printf(ber, "tb", kDnAttributes, 1) == -1) return false;
    return ber_printf(ber, "N}") != -1;
}

// One item without its parentheses: "attr=value", "attr>=value" ...
bool put_simple_filter(BerElement *ber, Text s)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "put_simple_filter \"%.*s\"\n", width(s), s.data());
    const std::size_t eq = s.find('=');
    if (eq == npos) return false;
    const Text val = s.substr(eq + 1);
    const char op = eq > 0 ? s[eq - 1] : '\0';

    ber_tag_t tag;
    Text attr;
    switch (op) {
    case '<':
        tag = kLessOrEqual;
        break;
    case '>':
        tag = kGreaterOrEqual;
        break;
    case '~':
        tag = kApprox;
        break;
    case ':':
        return put_extensible_filter(ber, s.substr(0, eq - 1), val);
    default:
        attr = s.substr(0, eq);
        if (ldap_pvt_find_wildcard(val) == nullptr) {
            tag = kEquality;
        } else if (val == "*") {
            return put_len(ber, "to", kPresent, attr);
        } else {
            return put_substring_filter(ber, attr, val);
        }
        break;
    }
    if (tag != kEquality) {
        attr = s.substr(0, eq - 1);
        if (!ldap_is_attr_desc(attr)) return false;
    }

    Value v(val);
    if (!v.ok()) return false;
    const Text value = v.unescape(0, val.size());
    if (value.data() == nullptr) return false;
    return ber_printf(ber, "t{ooN}", tag, attr.data(), static_cast<ber_len_t>(attr.size()),
                      value.data(), static_cast<ber_len_t>(value.size())) != -1;
}

int put_filter(BerElement *ber, Text s, int depth);

// The components of an and, or or not, each a parenthesised filter: how
// many there are, or -1.
int put_filter_list(BerElement *ber, Text s, int depth)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "put_filter_list \"%.*s\"\n", width(s), s.data());
    int count = 0;
    for (std::size_t i = 0;;) {
        i = skip_blanks(s, i);
        if (i == s.size()) return count;
        // s[i] is taken for the component's '('; if it is not one, there is
        // no closing parenthesis to find, or the text within fails.
        const std::size_t close = find_right_paren(s, i + 1);
        if (close == npos) return -1;
        const int n = put_filter(ber, s.substr(i, close - i + 1), depth);
        if (n < 0) return -1;
        count += n;
        i = close + 1;
    }
}

// s[i] is the operator; on success *next is just past the closing ')'.
bool put_complex_filter(BerElement *ber, Text s, std::size_t i, ber_tag_t tag, int depth,
                        std::size_t *next)
{
    if (depth >= kMaxDepth) return false;
    if (ber_printf(ber, "t{", tag) == -1) return false;
    const std::size_t close = find_right_paren(s, i + 1);
    if (close == npos) return false;
    const int components = put_filter_list(ber, s.substr(i + 1, close - i - 1), depth + 1);
    if (components < 0) return false;
    // "not" negates exactly one filter (RFC 4511 4.5.1); and and or take
    // any number, none included.
    if (tag == kNot && components != 1) return false;
    if (ber_printf(ber, "N}") == -1) return false;
    *next = close + 1;
    return true;
}

// Writes the filters of s one after the other: how many, or -1.
int put_filter(BerElement *ber, Text s, int depth)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "put_filter \"%.*s\"\n", width(s), s.data());
    int count = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        switch (s[i]) {
        case '(': {
            i = skip_blanks(s, i + 1);
            const char op = i < s.size() ? s[i] : '\0';
            if (op == '&' || op == '|' || op == '!') {
                ldap_log_printf(nullptr, LDAP_DEBUG_TRACE,
                                op == '&' ? "put_filter: AND\n"
                                          : (op == '|' ? "put_filter: OR\n" : "put_filter: NOT\n"));
                const ber_tag_t tag = op == '&' ? kAnd : (op == '|' ? kOr : kNot);
                if (!put_complex_filter(ber, s, i, tag, depth, &i)) return -1;
            } else {
                ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "put_filter: simple\n");
                const std::size_t close = find_right_paren(s, i);
                if (close == npos) return -1;
                if (!put_simple_filter(ber, s.substr(i, close - i))) return -1;
                i = close + 1;
            }
            ++count;
            break;
        }
        case ')':
            // Every '(' above consumes its own ')', so this one closes
            // nothing: the parentheses can no longer balance.
            ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "put_filter: end\n");
            return -1;
        case ' ':
            ++i;
            break;
        default:
            // No parentheses: the rest of the text is one item.
            ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "put_filter: default\n");
            if (!put_simple_filter(ber, s.substr(i))) return -1;
            i = s.size();
            ++count;
            break;
        }
    }
    return count;
}

}  // namespace

int ldap_int_put_filter(BerElement *ber, const char *filter)
{
    if (ber == nullptr || filter == nullptr) return -1;
    const std::size_t len = std::strlen(filter);
    // Lengths travel as ber_len_t and log widths as int.
    if (len > INT32_MAX) return -1;
    // A search request has room for one filter: none, or two in a row,
    // would leave the request undecodable.
    return put_filter(ber, Text(filter, len), 0) == 1 ? 0 : -1;
}

const char *ldap_pvt_find_wildcard(std::string_view s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') {
            if (++i == s.size()) return nullptr;
        } else if (s[i] == '*') {
            return s.data() + i;
        }
    }
    return nullptr;
}

ber_slen_t ldap_pvt_filter_value_unescape(char *val, ber_len_t len)
{
    ber_len_t w = 0;
    for (ber_len_t r = 0; r < len; ++w) {
        if (val[r] != '\\') {
            val[w] = val[r++];
            continue;
        }
        if (len - r < 2) return -1;
        const int hi = hex2value(static_cast<unsigned char>(val[r + 1]));
        if (hi < 0) {
            // RFC 1960 escapes a character by putting a backslash before it.
            val[w] = val[r + 1];
            r += 2;
            continue;
        }
        const int lo = len - r < 3 ? -1 : hex2value(static_cast<unsigned char>(val[r + 2]));
        if (lo < 0) return -1;
        val[w] = static_cast<char>(hi * 16 + lo);
        r += 3;
    }
    return static_cast<ber_slen_t>(w);
}

int ldap_is_attr_oid(std::string_view s)
{
    if (s.empty() || s.front() == '.' || s.back() == '.') return 0;
    char prev = '\0';
    for (const char c : s) {
        if (c == '.' ? prev == '.' : (c < '0' || c > '9')) return 0;
        prev = c;
    }
    return 1;
}

int ldap_is_attr_desc(std::string_view s)
{
    if (s.empty()) return 0;
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == ';';
        if (!ok) return 0;
    }
    return 1;
}
