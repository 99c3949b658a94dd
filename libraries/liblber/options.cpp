// Codec options on an element, a socket buffer or the library as a whole.
// The two kinds of item are told apart by the marker at the start of both.
#include <cstdlib>

#include "lber-int.h"

namespace {

// Reads and writes settings through one untyped item pointer: NULL selects the library-wide state,
// anything else must begin with an lber_options block. That block's lbo_valid decides what is
// allowed, with flags and debug level open to both kinds of item and the buffer positions to
// elements alone. Calls mark the library as used, except that installing memory functions is tried
// before the mark is set. Rejected arguments end here, with BER_ERR_BAD_PARAM and -1.
int bad_param() noexcept
{
    ber_int_errno = BER_ERR_BAD_PARAM;
    return -1;
}

// Installs the application's allocator. Allowed once, before anything else
// in the library has run, so no block is ever freed by another allocator.
int install_memory_fns(const BerMemoryFunctions *fns) noexcept
{
    if (ber_int_options.lbo_valid != 0 || ber_int_memory_fns != nullptr) return bad_param();
    // All four are required because the allocation functions call through the table without
    // checking single entries.
    if (fns->bmf_malloc == nullptr || fns->bmf_calloc == nullptr ||
        fns->bmf_realloc == nullptr || fns->bmf_free == nullptr)
        return bad_param();
    // The table is copied into a block from the application's own malloc, so the caller's struct
    // need not outlive this call.
    auto *copy = static_cast<BerMemoryFunctions *>(fns->bmf_malloc(sizeof(BerMemoryFunctions)));
    if (copy == nullptr) {
        ber_int_errno = BER_ERR_NO_MEMORY;
        return -1;
    }
    *copy = *fns;
    ber_int_memory_fns = copy;
    ber_int_mark_initialised();
    return 0;
}

// Accepts marker 2 (element) or 3 (socket buffer) and gives NULL for other values. The marker is
// read through the cast, so item must already point at readable memory.
lber_options *item_options(void *item) noexcept
{
    auto *opts = static_cast<lber_options *>(item);
    return opts->lbo_valid == 2 || opts->lbo_valid == 3 ? opts : nullptr;
}

}  // namespace

int ber_get_option(void *item, int option, void *outvalue)
{
    ber_int_mark_initialised();
    if (outvalue == nullptr) return bad_param();
    if (item == nullptr) {
        switch (option) {
        case BER_OPTION_DEBUG:
            *static_cast<int *>(outvalue) = ber_int_options.lbo_debug;
            return 0;
        case BER_OPTION_MEMORY_INUSE:
            // Fails without setting ber_int_errno or writing to outvalue, unlike an unknown
            // option.
            return -1;
        default:
            return bad_param();
        }
    }
    lber_options *opts = item_options(item);
    if (opts == nullptr) return bad_param();
    if (option == BER_OPTION_FLAGS) {
        *static_cast<int *>(outvalue) = opts->lbo_options;
        return 0;
    }
    if (option == BER_OPTION_DEBUG) {
        *static_cast<int *>(outvalue) = opts->lbo_debug;
        return 0;
    }
    // From here on item is cast to BerElement, so a socket buffer has to be turned away first.
    if (opts->lbo_valid != 2) return bad_param();
    auto *ber = static_cast<BerElement *>(item);
    auto *out = static_cast<ber_len_t *>(outvalue);
    // With ber_ptr 4 octets into a 10-octet buffer, remaining gives 6, total 10 and written 4.
    switch (option) {
    case BER_OPTION_REMAINING:
        *out = static_cast<ber_len_t>(lber::ptr_diff(ber->ber_end, ber->ber_ptr));
        return 0;
    case BER_OPTION_TOTAL:
        *out = static_cast<ber_len_t>(lber::ptr_diff(ber->ber_end, ber->ber_buf));
        return 0;
    case BER_OPTION_WRITTEN:
        *out = static_cast<ber_len_t>(lber::ptr_diff(ber->ber_ptr, ber->ber_buf));
        return 0;
    default:
        return bad_param();
    }
}

int ber_set_option(void *item, int option, const void *invalue)
{
    if (invalue == nullptr) {
        // Even a call rejected for a NULL value counts as use, after which memory functions can no
        // longer be installed.
        ber_int_mark_initialised();
        return bad_param();
    }
    // This has to come before the mark below, since install_memory_fns refuses once lbo_valid is
    // nonzero.
    if (item == nullptr && option == BER_OPTION_MEMORY_FNS)
        return install_memory_fns(static_cast<const BerMemoryFunctions *>(invalue));
    ber_int_mark_initialised();
    if (item == nullptr) {
        switch (option) {
        case BER_OPTION_DEBUG:
            ber_int_options.lbo_debug = *static_cast<const int *>(invalue);
            return 0;
        case BER_OPTION_LOG_FN:
            // The function itself is passed, not a pointer to it.
            ber_pvt_log_print = reinterpret_cast<BER_LOG_PRINT_FN>(const_cast<void *>(invalue));
            return 0;
        case BER_OPTION_ERROR_FILE:
            ber_pvt_err_file = static_cast<FILE *>(const_cast<void *>(invalue));
            return 0;
        case BER_OPTION_MEMORY_INUSE:
            return -1;
        default:
            return bad_param();
        }
    }
    lber_options *opts = item_options(item);
    if (opts == nullptr) return bad_param();
    if (option == BER_OPTION_FLAGS) {
        // Only the low 16 bits are kept: 0x10001 is stored as 1. The new value replaces all the
        // old flags.
        opts->lbo_options = static_cast<unsigned short>(*static_cast<const int *>(invalue) & 0xffff);
        return 0;
    }
    if (option == BER_OPTION_DEBUG) {
        opts->lbo_debug = *static_cast<const int *>(invalue);
        return 0;
    }
    if (opts->lbo_valid != 2) return bad_param();
    auto *ber = static_cast<BerElement *>(item);
    // Position options read a ber_len_t, whereas flags and debug level read an int, so the
    // caller's variable must match the option.
    const ber_len_t v = *static_cast<const ber_len_t *>(invalue);
    // Each case moves one pointer and neither allocates nor resizes. With ber_ptr at offset 4,
    // setting remaining to 3 puts ber_end at offset 7; setting total to 7 does the same, counted
    // from ber_buf.
    switch (option) {
    case BER_OPTION_REMAINING:
        ber->ber_end = lber::ptr_add(ber->ber_ptr, v);
        return 0;
    case BER_OPTION_TOTAL:
        ber->ber_end = lber::ptr_add(ber->ber_buf, v);
        return 0;
    case BER_OPTION_WRITTEN:
        ber->ber_ptr = lber::ptr_add(ber->ber_buf, v);
        return 0;
    default:
        return bad_param();
    }
}
