/*
 * Gives each key a hand of tokens that refills steadily up to perMinute_; a call spends one or is
 * refused with the seconds to wait. One mutex guards the hands.
 */
#include "serve/RateLimit.h"

#include <cmath>

namespace zkexhand {

bool RateLimit::Take(const std::string& key, unsigned* retryAfter) {
    // Zero means no limit; returning here also keeps the divisor perSecond from being zero.
    if (perMinute_ == 0) return true;
    const Clock::time_point now = Clock::now();
    const double perSecond = perMinute_ / 60.0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (hands_.size() >= kMaxKeys) {
        // A key whose hand has filled up again is the same as a new one.
        for (auto it = hands_.begin(); it != hands_.end();) {
            const double seconds = std::chrono::duration<double>(now - it->second.last).count();
            it = it->second.tokens + seconds * perSecond >= perMinute_ ? hands_.erase(it) : std::next(it);
        }
    }
    auto [it, added] = hands_.try_emplace(key, Hand{static_cast<double>(perMinute_), now});
    Hand& hand = it->second;
    if (!added) {
        const double seconds = std::chrono::duration<double>(now - hand.last).count();
        hand.tokens = std::min<double>(perMinute_, hand.tokens + seconds * perSecond);
        hand.last = now;
    }
    // Fractions of a token count towards the wait: at 30 a minute, 0.25 tokens left gives 0.75 /
    // 0.5 = 1.5, rounded up to 2 seconds.
    if (hand.tokens >= 1) {
        hand.tokens -= 1;
        return true;
    }
    *retryAfter = static_cast<unsigned>(std::ceil((1 - hand.tokens) / perSecond));
    return false;
}

}  // namespace zkexhand
