// Received messages built in memory the way the result reader files them:
// an LDAPMessage record (zeroed, from the library's allocator) whose
// element holds exactly the contents of the protocol's LDAPMessage
// sequence (message id, operation, controls) in a buffer that ends where
// the data ends, with the cursor after the message id. The address
// sanitizer therefore reports any read past the message.
//
//   auto chain = testsupport::link({
//       testsupport::entry(2, "cn=a", {{"cn", {"a"}}}),
//       testsupport::result(2, 0x65, 0)});
//   ...
//   testsupport::free_chain(chain);
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ldap-int.h"

namespace testsupport {

using Octets = std::vector<unsigned char>;

// One attribute of an entry: its type and its values.
using Attr = std::pair<std::string, std::vector<std::string>>;
// One control as it travels: OID, criticality, value (or none).
struct Ctrl {
    std::string oid;
    bool critical = false;
    const char *value = nullptr;
};

inline constexpr ber_tag_t kEntryTag = 0x64;
inline constexpr ber_tag_t kReferenceTag = 0x73;
inline constexpr ber_tag_t kSearchResultTag = 0x65;

// The message whose contents are the message id followed by the bytes op
// (the operation, and controls if any). NULL if memory ran out.
LDAPMessage *raw_message(ber_int_t msgid, ber_tag_t msgtype, const Octets &op);
// A message whose element holds exactly the bytes data with the cursor at
// their start, as if the message id had just been read; msgid 1.
LDAPMessage *message_over(ber_tag_t msgtype, const unsigned char *data, std::size_t size);

// The DER bytes of a SearchResultEntry, a SearchResultReference, an
// LDAPResult and a controls sequence [0].
Octets entry_bytes(const std::string &dn, const std::vector<Attr> &attrs);
Octets reference_bytes(const std::vector<std::string> &urls);
Octets result_bytes(ber_tag_t tag, int code);
Octets controls_bytes(const std::vector<Ctrl> &ctrls);

LDAPMessage *entry(ber_int_t msgid, const std::string &dn, const std::vector<Attr> &attrs,
                   const std::vector<Ctrl> &ctrls = {});
LDAPMessage *reference(ber_int_t msgid, const std::vector<std::string> &urls,
                       const std::vector<Ctrl> &ctrls = {});
LDAPMessage *result(ber_int_t msgid, ber_tag_t tag, int code);

// Links the messages through lm_chain in the order given; returns the head.
LDAPMessage *link(std::initializer_list<LDAPMessage *> messages);
// Releases a chain built here: every record and its element.
void free_chain(LDAPMessage *chain);

Octets cat(std::initializer_list<Octets> parts);

}  // namespace testsupport
