#pragma once

// GoogleTest's Notification for the win32 thread model, whose library has no std::mutex or
// std::condition_variable (GoogleTest's own form of it). Only GoogleTest's thread helper
// waits on one, and none of our tests starts threads through it, so a spin on one flag does.
#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
  public:
    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;
    void Notify() { __atomic_store_n(&notified_, true, __ATOMIC_RELEASE); }
    void WaitForNotification() {
        while (!__atomic_load_n(&notified_, __ATOMIC_ACQUIRE)) {
        }
    }

  private:
    bool notified_ = false;
};

}  // namespace internal
}  // namespace testing
