// Controls (RFC 2251 section 4.1.12): building, copying and releasing them,
// writing a request's server controls and reading a response's, and the
// check of client controls.
//
// On the wire the controls follow the operation inside the LDAPMessage:
//   controls     [0] SEQUENCE OF
//   Control      SEQUENCE { controlType    LDAPOID,
//                           criticality    BOOLEAN DEFAULT FALSE,
//                           controlValue   OCTET STRING OPTIONAL }
// A criticality of FALSE is the default and is never written; a value is
// written only when the control has one (bv_val not NULL).
//
// Protocol version 2 knows no controls: they are left out of the request,
// and a critical one, which the server would have to honour, fails the
// request instead. The library implements no client control, so a critical
// one fails every request it is given to.
//
// A list is a NULL-terminated array of pointers; the array, each record, its
// OID and its value bytes are separate blocks of the BER memory functions.
#include <cstring>

#include "ldap-int.h"
#include "ldap_pvt.h"

namespace {

constexpr ber_tag_t kControlsTag = 0xa0;  // [0] constructed

using OwnedControl = ldapint::Holder<LDAPControl, ldap_control_free>;
using OwnedControls = ldapint::Holder<LDAPControl *, ldap_controls_free>;

bool any_critical(LDAPControl *const *ctrls)
{
    for (; *ctrls != nullptr; ++ctrls) {
        if ((*ctrls)->ldctl_iscritical != 0) return true;
    }
    return false;
}

int fail(LDAP *ld, int rc)
{
    ld->ld_errno = rc;
    return rc;
}

bool put_one(BerElement *ber, const LDAPControl *c)
{
    if (ber_printf(ber, "{s", c->ldctl_oid) == -1) return false;
    if (c->ldctl_iscritical != 0 && ber_printf(ber, "b", static_cast<int>(c->ldctl_iscritical)) == -1)
        return false;
    if (c->ldctl_value.bv_val != nullptr &&
        ber_printf(ber, "O", const_cast<berval *>(&c->ldctl_value)) == -1)
        return false;
    return ber_printf(ber, "N}") != -1;
}

bool before(const char *a, const char *b)
{
    return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
}

// Reads one Control, the cursor on its SEQUENCE tag, into c. Whatever the
// control holds after the parts we know is skipped, and a part that runs
// past the control's end fails it.
bool get_one(BerElement *ber, LDAPControl *c)
{
    ber_len_t len;
    if (ber_skip_tag(ber, &len) == BER_NOTAG) return false;
    char *const end = lber::ptr_add(ber->ber_ptr, len);
    if (ber_scanf(ber, "a", &c->ldctl_oid) == BER_NOTAG) return false;

    ber_len_t partlen;
    if (before(ber->ber_ptr, end) && ber_peek_tag(ber, &partlen) == LBER_BOOLEAN) {
        ber_int_t crit;
        if (ber_scanf(ber, "b", &crit) == BER_NOTAG) return false;
        c->ldctl_iscritical = crit != 0 ? 1 : 0;
    }
    if (before(ber->ber_ptr, end) && ber_peek_tag(ber, &partlen) == LBER_OCTETSTRING) {
        if (ber_scanf(ber, "o", &c->ldctl_value) == BER_NOTAG) return false;
    }
    if (before(end, ber->ber_ptr)) return false;
    ber->ber_ptr = end;
    return true;
}

}  // namespace

int ldap_create_control(const char *requestOID, BerElement *ber, int iscritical,
                        LDAPControl **ctrlp)
{
    if (requestOID == nullptr || ctrlp == nullptr) return LDAP_PARAM_ERROR;

    OwnedControl c(lber::alloc_array<LDAPControl>(1));
    if (!c) return LDAP_NO_MEMORY;
    berval *bv = nullptr;
    if (ber_flatten(ber, &bv) == -1) return LDAP_NO_MEMORY;
    c->ldctl_value = *bv;
    ber_memfree(bv);

    c->ldctl_oid = lber::dup_bytes(requestOID, std::strlen(requestOID));
    if (c->ldctl_oid == nullptr) return LDAP_NO_MEMORY;
    c->ldctl_iscritical = iscritical != 0 ? 1 : 0;
    *ctrlp = c.release();
    return LDAP_SUCCESS;
}

void ldap_control_free(LDAPControl *c)
{
    if (c == nullptr) return;
    ber_memfree(c->ldctl_oid);
    ber_memfree(c->ldctl_value.bv_val);
    ber_memfree(c);
}

void ldap_controls_free(LDAPControl **controls)
{
    if (controls == nullptr) return;
    for (LDAPControl **c = controls; *c != nullptr; ++c) ldap_control_free(*c);
    ber_memfree(controls);
}

LDAPControl *ldap_control_dup(const LDAPControl *c)
{
    if (c == nullptr) return nullptr;
    OwnedControl copy(lber::alloc_array<LDAPControl>(1));
    if (!copy) return nullptr;
    if (c->ldctl_oid != nullptr) {
        copy->ldctl_oid = lber::dup_bytes(c->ldctl_oid, std::strlen(c->ldctl_oid));
        if (copy->ldctl_oid == nullptr) return nullptr;
    }
    if (c->ldctl_value.bv_val != nullptr) {
        // One zero byte beyond the value, as every value of the library has.
        copy->ldctl_value.bv_val = lber::dup_bytes(c->ldctl_value.bv_val, c->ldctl_value.bv_len);
        if (copy->ldctl_value.bv_val == nullptr) return nullptr;
        copy->ldctl_value.bv_len = c->ldctl_value.bv_len;
    }
    copy->ldctl_iscritical = c->ldctl_iscritical;
    return copy.release();
}

LDAPControl **ldap_controls_dup(LDAPControl *const *controls)
{
    if (controls == nullptr || controls[0] == nullptr) return nullptr;
    std::size_t n = 0;
    while (controls[n] != nullptr) ++n;
    // Zeroed, so the list is terminated wherever a copy fails.
    OwnedControls copy(lber::alloc_array<LDAPControl *>(n + 1));
    if (!copy) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        copy.get()[i] = ldap_control_dup(controls[i]);
        if (copy.get()[i] == nullptr) return nullptr;
    }
    return copy.release();
}

int ldap_int_client_controls(LDAP *ld, LDAPControl *const *ctrls)
{
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    if (ctrls == nullptr) ctrls = ld->ld_options.ldo_cctrls;
    if (ctrls == nullptr || ctrls[0] == nullptr) return LDAP_SUCCESS;
    if (any_critical(ctrls)) return fail(ld, LDAP_NOT_SUPPORTED);
    return LDAP_SUCCESS;
}

int ldap_int_put_controls(LDAP *ld, LDAPControl *const *ctrls, BerElement *ber)
{
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    if (ctrls == nullptr) ctrls = ld->ld_options.ldo_sctrls;
    if (ctrls == nullptr || ctrls[0] == nullptr) return LDAP_SUCCESS;

    if (ld->ld_options.ldo_version < LDAP_VERSION3) {
        // A version-2 server knows no controls; only a critical one matters.
        if (any_critical(ctrls)) return fail(ld, LDAP_NOT_SUPPORTED);
        return LDAP_SUCCESS;
    }

    if (ber == nullptr || ber_printf(ber, "t{", kControlsTag) == -1)
        return fail(ld, LDAP_ENCODING_ERROR);
    for (; *ctrls != nullptr; ++ctrls) {
        if (!put_one(ber, *ctrls)) return fail(ld, LDAP_ENCODING_ERROR);
    }
    if (ber_printf(ber, "}") == -1) return fail(ld, LDAP_ENCODING_ERROR);
    return LDAP_SUCCESS;
}

int ldap_int_get_controls(BerElement *ber, LDAPControl ***ctrls)
{
    if (ctrls == nullptr) return LDAP_SUCCESS;
    *ctrls = nullptr;
    if (ber == nullptr) return LDAP_DECODING_ERROR;

    ber_len_t len;
    if (ber->ber_ptr == nullptr || !before(ber->ber_ptr, ber->ber_end)) return LDAP_SUCCESS;
    const ber_tag_t tag = ber_peek_tag(ber, &len);
    if (tag == BER_NOTAG) return LDAP_DECODING_ERROR;
    if (tag != kControlsTag) return LDAP_SUCCESS;  // something else follows: no controls

    OwnedControls list(lber::alloc_array<LDAPControl *>(1));
    if (!list) return LDAP_NO_MEMORY;
    std::size_t count = 0;

    char *last;
    for (ber_tag_t t = ber_first_element(ber, &len, &last); t != BER_NOTAG;
         t = ber_next_element(ber, &len, last)) {
        OwnedControl c(lber::alloc_array<LDAPControl>(1));
        if (!c) return LDAP_NO_MEMORY;
        ber_len_t bytes;
        if (!lber::mul_len(static_cast<ber_len_t>(count + 2), sizeof(LDAPControl *), &bytes))
            return LDAP_NO_MEMORY;
        auto *grown = static_cast<LDAPControl **>(ber_memrealloc(list.get(), bytes));
        if (grown == nullptr) return LDAP_NO_MEMORY;
        (void)list.release();
        list.reset(grown);
        grown[count] = c.release();
        grown[count + 1] = nullptr;
        // A part that could not be copied for want of memory is no fault
        // of the data; the codec's error number tells the two apart.
        ber_int_errno = 0;
        if (!get_one(ber, grown[count++]))
            return ber_int_errno == BER_ERR_NO_MEMORY ? LDAP_NO_MEMORY : LDAP_DECODING_ERROR;
    }
    // The walk must end exactly at the end of the sequence: short of it an
    // element could not be read, beyond it a control overran the sequence.
    if (last == nullptr || ber->ber_ptr != last) return LDAP_DECODING_ERROR;
    if (count == 0) return LDAP_SUCCESS;  // an empty [0]: no controls either
    *ctrls = list.release();
    return LDAP_SUCCESS;
}

const LDAPControl *ldap_int_find_control(LDAPControl *const *ctrls, const char *oid)
{
    if (ctrls == nullptr || oid == nullptr) return nullptr;
    for (; *ctrls != nullptr; ++ctrls) {
        if ((*ctrls)->ldctl_oid != nullptr && std::strcmp((*ctrls)->ldctl_oid, oid) == 0)
            return *ctrls;
    }
    return nullptr;
}
