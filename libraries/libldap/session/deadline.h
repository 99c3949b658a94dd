/* The end of a wait on a monotonic clock, kept to the microsecond, and what
 * is left of it as the time value that select and its kin take. A wait of
 * no limit has no deadline. */
#ifndef LDAP_SESSION_DEADLINE_H
#define LDAP_SESSION_DEADLINE_H

#include <sys/time.h>

#include <chrono>

namespace ldapint {

class Deadline {
public:
    /* limit null: without limit. */
    explicit Deadline(const struct timeval *limit) noexcept : limited_(limit != nullptr)
    {
        if (limited_) end_ = after(*limit);
    }
    bool limited() const noexcept { return limited_; }
    /* What is left, into *tv (zero once the deadline has passed): tv, or
     * null without a limit. */
    struct timeval *remaining(struct timeval *tv) const noexcept
    {
        if (!limited_) return nullptr;
        const long long left = left_us();
        const long long us = left > 0 ? left : 0;
        tv->tv_sec = static_cast<decltype(tv->tv_sec)>(us / 1000000);
        tv->tv_usec = static_cast<decltype(tv->tv_usec)>(us % 1000000);
        return tv;
    }
    bool passed() const noexcept { return limited_ && left_us() <= 0; }

private:
    using Clock = std::chrono::steady_clock;

    // Limits beyond what the clock can add are taken as a hundred years,
    // which no caller will see run out.
    static Clock::time_point after(const struct timeval &limit) noexcept
    {
        constexpr long long kCentury = 100LL * 365 * 24 * 3600;
        const auto sec = static_cast<long long>(limit.tv_sec);
        const auto usec = static_cast<long long>(limit.tv_usec);
        if (sec > kCentury) return Clock::now() + std::chrono::seconds(kCentury);
        return Clock::now() + std::chrono::seconds(sec) + std::chrono::microseconds(usec);
    }
    long long left_us() const noexcept
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(end_ - Clock::now()).count();
    }

    bool limited_;
    Clock::time_point end_{};
};

}  // namespace ldapint

#endif /* LDAP_SESSION_DEADLINE_H */
