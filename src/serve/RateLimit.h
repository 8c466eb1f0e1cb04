#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace zkexhand {

// A token bucket per key: perMinute tokens a minute, as many at most in hand. Keys not seen
// for a while are forgotten, so a flood of new keys does not grow it without bound.
class RateLimit {
  public:
    explicit RateLimit(unsigned perMinute) : perMinute_(perMinute) {}
    // True when the key may go on; else *retryAfter is the seconds until it may.
    bool Take(const std::string& key, unsigned* retryAfter);

  private:
    using Clock = std::chrono::steady_clock;
    struct Hand {
        double tokens;
        Clock::time_point last;
    };
    static constexpr size_t kMaxKeys = 100000;
    unsigned perMinute_;
    std::mutex mutex_;
    std::map<std::string, Hand> hands_;
};

}  // namespace zkexhand
