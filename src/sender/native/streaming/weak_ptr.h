#pragma once
// Weak references for tasks: a task that may outlive its object holds a
// WeakPtr and checks it on the object's own thread before use.
// InvalidateWeakPtrs() (or the factory's destruction) makes every reference
// handed out so far resolve to null. References may be copied and destroyed
// on any thread; they are resolved on the owner's thread only.
#include <memory>

namespace pelo::streaming {

template <typename T>
class WeakPtr {
 public:
  WeakPtr() = default;

  // The object, or null once it is gone.
  T* get() const { return alive_.expired() ? nullptr : object_; }
  explicit operator bool() const { return get() != nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }

 private:
  template <typename U>
  friend class WeakPtrFactory;
  WeakPtr(std::weak_ptr<void> alive, T* object) : alive_(std::move(alive)), object_(object) {}

  std::weak_ptr<void> alive_;
  T* object_ = nullptr;
};

template <typename T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* object) : object_(object) {}
  ~WeakPtrFactory() = default;
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;

  WeakPtr<T> GetWeakPtr() {
    if (!alive_) alive_ = std::make_shared<char>(0);
    return WeakPtr<T>(alive_, object_);
  }
  void InvalidateWeakPtrs() { alive_.reset(); }

 private:
  T* object_;
  std::shared_ptr<void> alive_;
};

}  // namespace pelo::streaming
