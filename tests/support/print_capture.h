// Everything the library prints through its one print function, kept line by
// line, with the hex dumps read back into the bytes that they show. Tests of
// secrets look at both: the text (where printable bytes appear in the dump's
// character column) and the dumped bytes (where the hex columns show them).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lber.h"

namespace testsupport {

class PrintCapture {
public:
    PrintCapture()
    {
        sink() = &lines;
        ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<const void *>(&capture));
    }
    ~PrintCapture()
    {
        ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<const void *>(&ber_error_print));
        sink() = nullptr;
    }
    PrintCapture(const PrintCapture &) = delete;
    PrintCapture &operator=(const PrintCapture &) = delete;

    std::string text() const
    {
        std::string all;
        for (const std::string &l : lines) all += l;
        return all;
    }

    // The bytes of every hex-dump line in order; a masked byte ("**") reads
    // back as '*'.
    std::vector<std::uint8_t> dumped() const
    {
        std::vector<std::uint8_t> out;
        for (const std::string &l : lines) {
            if (l.size() != 79 || l.compare(0, 2, "  ") != 0 || l[6] != ':') continue;
            for (unsigned k = 0; k < 16; ++k) {
                const std::size_t col = k < 8 ? 9 + 3 * k : 10 + 3 * k;
                const std::string_view h(l.data() + col, 2);
                if (h == "  ") break;
                if (h == "**") {
                    out.push_back('*');
                    continue;
                }
                out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h), nullptr, 16)));
            }
        }
        return out;
    }

    // Whether secret shows anywhere: in the text or among the dumped bytes.
    bool shows(std::string_view secret) const
    {
        if (text().find(secret) != std::string::npos) return true;
        const std::vector<std::uint8_t> bytes = dumped();
        return std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) !=
               bytes.end();
    }

    std::vector<std::string> lines;

private:
    static std::vector<std::string> *&sink()
    {
        static std::vector<std::string> *s = nullptr;
        return s;
    }
    static void capture(const char *text)
    {
        if (sink() != nullptr) sink()->emplace_back(text);
    }
};

}  // namespace testsupport
