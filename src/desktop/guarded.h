// A value behind a mutex that remembers an abnormal end.
//
// Every piece of shared state of the shell sits in a `Guarded<T>`. When a
// holder leaves its `Lock` while an exception unwinds through it, the value
// may be half changed, so the guard is marked poisoned: from then on every
// `lock` and `try_lock` answers the guard's fixed message (for example
// "Vault 状态不可用") and nobody touches the value again. A poisoned guard is
// never repaired; the program keeps running and the commands that need the
// value answer that message.
//
// `lock` waits; `try_lock` never waits. Both may be called from any thread.
// A `Lock` belongs to the thread that took it and releases the mutex when it
// goes. Where several guards are held at once, the order is fixed by
// desktop/state.h.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace desktop {

template <class T>
class Guarded {
 public:
  // The held value, reachable while the lock lives.
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : guard_(std::exchange(other.guard_, nullptr)), lock_(std::move(other.lock_)), unwinding_(other.unwinding_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      // An exception that began after this lock was taken is unwinding
      // through its holder: the value may be half changed.
      if (guard_ && std::uncaught_exceptions() > unwinding_) guard_->poisoned_ = true;
    }

    T& operator*() const { return guard_->value_; }
    T* operator->() const { return &guard_->value_; }

   private:
    friend class Guarded;
    Lock(Guarded* guard, std::unique_lock<std::mutex> lock)
        : guard_(guard), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}

    Guarded* guard_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  // `poisoned_message` is what every later caller answers once the guard is
  // poisoned.
  template <class... Args>
  explicit Guarded(std::string_view poisoned_message, Args&&... args)
      : message_(poisoned_message), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the mutex; the lock, or the poisoned message (the mutex is
  // released again before this returns).
  std::expected<Lock, std::string> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_) return std::unexpected(message_);
    return Lock(this, std::move(held));
  }

  // Without waiting: none when another holder has it, else as `lock`.
  std::optional<std::expected<Lock, std::string>> try_lock() {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    if (poisoned_) return std::expected<Lock, std::string>(std::unexpected(message_));
    return std::expected<Lock, std::string>(Lock(this, std::move(held)));
  }

  const std::string& poisoned_message() const { return message_; }

  // Marks the guard poisoned as an abnormal end would (tests reach the
  // poisoned answers through it). Waits for the mutex.
  void poison() {
    std::lock_guard<std::mutex> held(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  // Written and read only with `mutex_` held.
  bool poisoned_ = false;
  const std::string message_;
  T value_;
};

}  // namespace desktop
