// Decoder input for tests: elements made from byte arrays with ber_init, the
// way applications hand values to the codec, then trimmed so that the buffer
// ends exactly where the data ends. ber_init leaves a 1024-byte block behind
// the data; after the trim the address sanitizer reports any read past
// ber_end instead of letting it land in slack.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

#include "lber.h"

namespace testsupport {

using Bytes = std::vector<unsigned char>;

struct ElementFree {
    void operator()(BerElement *ber) const { ber_free(ber, 1); }
};
using ElementPtr = std::unique_ptr<BerElement, ElementFree>;

// NULL only if an allocation failed.
inline BerElement *element_of(const unsigned char *data, std::size_t size)
{
    berval bv{static_cast<ber_len_t>(size),
              const_cast<char *>(reinterpret_cast<const char *>(data))};
    BerElement *ber = ber_init(&bv);
    if (ber == nullptr || ber->ber_buf == nullptr) return ber;
    auto *buf = static_cast<char *>(ber_memrealloc(ber->ber_buf, static_cast<ber_len_t>(size)));
    if (buf == nullptr) {
        ber_free(ber, 1);
        return nullptr;
    }
    ber->ber_buf = buf;
    ber->ber_ptr = buf;
    ber->ber_end = buf + size;
    return ber;
}

inline ElementPtr element(const Bytes &bytes)
{
    return ElementPtr(element_of(bytes.data(), bytes.size()));
}

inline ElementPtr element(std::initializer_list<unsigned char> bytes)
{
    return element(Bytes(bytes));
}

// Octets not yet decoded.
inline std::size_t remaining(const BerElement *ber)
{
    return static_cast<std::size_t>(ber->ber_end - ber->ber_ptr);
}

}  // namespace testsupport
