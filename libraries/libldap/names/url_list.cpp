// Lists of LDAP URL descriptors: the session's server list is one. They are
// read from two texts, a list of URLs (the URI option, the default
// "ldap://localhost/") and a list of bare hosts (the host-name option), and
// rendered back to the same two forms.
//
// Both parsers split the text at commas and spaces first and then parse the
// items from the last to the first, each new descriptor going to the head,
// so the list keeps the order of the text. The list under construction is
// held by an owner: the first failing item releases it and nothing reaches
// the caller.
//
// The renderers percent-encode the few bytes of a host that the matching
// parser would take for syntax (the list separators, "%", and for URLs "/"
// and the brackets), so that a list read back from its text names the same
// hosts with the same ports; ordinary host names and addresses come out
// unchanged. A port of 0 is not written, so it reads back as the default.
#include <charconv>
#include <cstring>

#include "ldap_pvt.h"

namespace {

std::size_t count_items(char *const *a) noexcept
{
    std::size_t n = 0;
    while (a[n] != nullptr) ++n;
    return n;
}

// Puts lud at the head of the list held by head.
void push_front(ldapint::OwnedUrlList &head, LDAPURLDesc *lud) noexcept
{
    lud->lud_next = head.release();
    head.reset(lud);
}

// One item of a host list: "host", "host:port", an unbracketed IPv6 address,
// or "[address]" with an optional ":port". The item is ours to cut.
int parse_host_item(char *item, int defport, LDAPURLDesc **out) noexcept
{
    ldapint::OwnedUrl lud(lber::alloc_array<LDAPURLDesc>(1));
    if (!lud) return LDAP_NO_MEMORY;
    lud->lud_port = defport;
    lud->lud_scheme = lber::dup_bytes("ldap", 4);
    if (lud->lud_scheme == nullptr) return LDAP_NO_MEMORY;

    std::size_t colons = 0;
    for (const char *p = item; *p != '\0'; ++p) {
        if (*p == ':') ++colons;
    }

    char *host = item;
    char *port = nullptr;
    if (colons == 1) {
        // Also "[name]:port": a single colon is a port separator, and the
        // brackets stay part of the host.
        port = std::strchr(item, ':');
        *port++ = '\0';
    } else if (colons > 1 && item[0] == '[') {
        char *close = std::strchr(item, ']');
        if (close == nullptr) return LDAP_PARAM_ERROR;
        *close = '\0';
        host = item + 1;
        if (close[1] == ':') {
            port = close + 2;
        } else if (close[1] != '\0') {
            return LDAP_PARAM_ERROR;
        }
    }
    // Otherwise (no colon, or an unbracketed IPv6 address) the whole item
    // is the host and the default port stays.

    if (port != nullptr) {
        ldap_pvt_hex_unescape(port);
        lud->lud_port = ldap_pvt_url_portnum(port);
    }
    ldap_pvt_hex_unescape(host);
    lud->lud_host = lber::dup_bytes(host, std::strlen(host));
    if (lud->lud_host == nullptr) return LDAP_NO_MEMORY;
    *out = lud.release();
    return 0;
}

// Counts the rendered length, and writes it when buf is not NULL: the two
// passes over a list share this, so the size cannot disagree with what is
// written.
class Sink {
public:
    explicit Sink(char *buf) noexcept : buf_(buf) {}
    void put(char c) noexcept
    {
        if (buf_ != nullptr) buf_[len_] = c;
        ++len_;
    }
    void put(const char *s) noexcept
    {
        while (*s != '\0') put(*s++);
    }
    std::size_t length() const noexcept { return len_; }

private:
    char *buf_;
    std::size_t len_ = 0;
};

enum class Form { hosts, urls };

// Whether the host byte at p must be percent-encoded so that the parser of
// the form reads the host back unchanged.
bool needs_escape(const char *p, Form form, bool bracketed, bool lone_colon) noexcept
{
    switch (*p) {
    case '%':
        return true;
    case ':':
        // The host-list parser takes a single colon for a port separator,
        // even inside brackets; without a literal colon the host is read
        // whole and decoded afterwards.
        return lone_colon;
    case ']':
        return bracketed || form == Form::urls;
    case '[': case '/':
        return form == Form::urls;
    default:
        // The list splitter compares characters, not bytes: an over-long
        // form of " " or "," (C0 A0, C0 AC, ...) separates items too.
        // Encoding its lead byte leaves only stray continuation bytes.
        const ldap_ucs4_t c = ldap_utf8_to_ucs4(p);
        return c == ' ' || c == ',';
    }
}

void put_host(Sink &out, const char *host, Form form) noexcept
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::size_t colons = 0;
    for (const char *p = host; *p != '\0'; ++p) {
        if (*p == ':') ++colons;
    }
    // RFC 2732 brackets for addresses with colons; the host-list grammar
    // only knows them for two colons or more.
    const bool lone_colon = form == Form::hosts && colons == 1;
    const bool bracketed = colons > 0 && !lone_colon;
    if (bracketed) out.put('[');
    for (const char *p = host; *p != '\0'; ++p) {
        if (needs_escape(p, form, bracketed, lone_colon)) {
            const auto c = static_cast<unsigned char>(*p);
            out.put('%');
            out.put(hex[c >> 4]);
            out.put(hex[c & 0x0F]);
        } else {
            out.put(*p);
        }
    }
    if (bracketed) out.put(']');
}

void put_item(Sink &out, const LDAPURLDesc *lud, Form form) noexcept
{
    // A descriptor without a host (from "ldap:///") renders as an empty
    // host: as a URL that reads back as no host.
    const char *host = lud->lud_host != nullptr ? lud->lud_host : "";
    if (form == Form::urls) {
        out.put(lud->lud_scheme != nullptr ? lud->lud_scheme : "ldap");
        out.put("://");
    }
    put_host(out, host, form);
    if (lud->lud_port != 0) {
        char digits[16];
        const auto res = std::to_chars(digits, digits + sizeof digits - 1, lud->lud_port);
        *res.ptr = '\0';
        out.put(':');
        out.put(digits);
    } else if (form == Form::hosts && *host == '\0') {
        // Nothing at all would drop the item from the list; a lone ":"
        // reads back as this empty host with port 0.
        out.put(':');
    }
    if (form == Form::urls) out.put('/');
}

void put_list(Sink &out, const LDAPURLDesc *ludlist, Form form) noexcept
{
    for (const LDAPURLDesc *lud = ludlist; lud != nullptr; lud = lud->lud_next) {
        if (lud != ludlist) out.put(' ');
        put_item(out, lud, form);
    }
    out.put('\0');
}

char *render_list(const LDAPURLDesc *ludlist, Form form) noexcept
{
    if (ludlist == nullptr) return nullptr;
    Sink count(nullptr);
    put_list(count, ludlist, form);
    if (count.length() > UINT32_MAX) return nullptr;
    char *buf = static_cast<char *>(ber_memalloc(static_cast<ber_len_t>(count.length())));
    if (buf == nullptr) return nullptr;
    Sink write(buf);
    put_list(write, ludlist, form);
    return buf;
}

}  // namespace

void ldap_free_urllist(LDAPURLDesc *ludlist)
{
    // Iterative: a long server list must not cost stack depth.
    while (ludlist != nullptr) {
        LDAPURLDesc *next = ludlist->lud_next;
        ldap_free_urldesc(ludlist);
        ludlist = next;
    }
}

LDAPURLDesc *ldap_url_duplist(const LDAPURLDesc *ludlist)
{
    ldapint::OwnedUrlList head;
    LDAPURLDesc **tail = nullptr;
    for (const LDAPURLDesc *lud = ludlist; lud != nullptr; lud = lud->lud_next) {
        LDAPURLDesc *copy = ldap_url_dup(lud);
        if (copy == nullptr) return nullptr;
        if (tail == nullptr) {
            head.reset(copy);
        } else {
            *tail = copy;
        }
        tail = &copy->lud_next;
    }
    return head.release();
}

int ldap_url_parselist(LDAPURLDesc **ludlist, const char *url)
{
    if (ludlist == nullptr || url == nullptr) return LDAP_PARAM_ERROR;
    *ludlist = nullptr;

    // No quoting exists: a comma inside a URL splits it too.
    ldapint::OwnedCharray items(ldap_str2charray(url, ", "));
    if (!items) return LDAP_NO_MEMORY;

    ldapint::OwnedUrlList head;
    for (std::size_t i = count_items(items.get()); i-- > 0;) {
        LDAPURLDesc *lud = nullptr;
        const int rc = ldap_url_parse(items.get()[i], &lud);
        if (rc != LDAP_URLERR_NONE) return rc;
        push_front(head, lud);
    }
    *ludlist = head.release();
    return 0;
}

int ldap_url_parsehosts(LDAPURLDesc **ludlist, const char *hosts, int port)
{
    if (ludlist == nullptr || hosts == nullptr) return LDAP_PARAM_ERROR;
    *ludlist = nullptr;

    ldapint::OwnedCharray items(ldap_str2charray(hosts, ", "));
    if (!items) return LDAP_NO_MEMORY;

    ldapint::OwnedUrlList head;
    for (std::size_t i = count_items(items.get()); i-- > 0;) {
        LDAPURLDesc *lud = nullptr;
        const int rc = parse_host_item(items.get()[i], port, &lud);
        if (rc != 0) return rc;
        push_front(head, lud);
    }
    *ludlist = head.release();
    return 0;
}

char *ldap_url_list2hosts(const LDAPURLDesc *ludlist)
{
    return render_list(ludlist, Form::hosts);
}

char *ldap_url_list2urls(const LDAPURLDesc *ludlist)
{
    return render_list(ludlist, Form::urls);
}
