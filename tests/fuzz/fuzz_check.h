// Property checks of the fuzz targets: a violated property stops the run
// like a crash, so the fuzzer keeps the input that shows it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzcheck {

[[noreturn]] inline void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "property violated: %s\n  %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace fuzzcheck

#define CHECK(cond, detail)                            \
    do {                                               \
        if (!(cond)) fuzzcheck::fail(#cond, (detail)); \
    } while (0)
