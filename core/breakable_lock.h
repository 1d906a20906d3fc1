// A lock whose holder failed is not reused.
//
// `BreakableLock<T>` guards a value. A `Guard` that is destroyed while an exception unwinds through
// it marks the lock broken; every later `lock()` then releases at once and reports the break, so the
// caller answers with its fixed message instead of touching a value left half-changed.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace core {

template <class T>
class BreakableLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
      owner_->mutex_.unlock();
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class BreakableLock;
    explicit Guard(BreakableLock* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    BreakableLock* owner_;
    int exceptions_;
  };

  BreakableLock() = default;
  explicit BreakableLock(T value) : value_(std::move(value)) {}
  BreakableLock(const BreakableLock&) = delete;
  BreakableLock& operator=(const BreakableLock&) = delete;

  // Waits for the lock. Gives nothing when an earlier holder failed while holding it.
  std::optional<Guard> lock() {
    mutex_.lock();
    if (broken_) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool is_broken() {
    std::lock_guard hold(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

}  // namespace core
