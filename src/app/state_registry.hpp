// Managed state: each service is created once during set-up, registered under its
// type and shared by reference counting. Command handlers and listeners look them up.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <typeindex>

#include "util/result.hpp"

namespace zelbra {

class StateRegistry {
 public:
  // Each type is registered once; a second registration is a programming error
  // reported as a failure so start-up can treat it as fatal.
  template <class T>
  Result<void> manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = objects_.emplace(std::type_index(typeid(T)), std::move(object));
    if (!inserted) return fail(fmt::format("state already managed: {}", typeid(T).name()));
    return {};
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // For state that set-up always registers; missing state is a wiring bug.
  template <class T>
  std::shared_ptr<T> get() const {
    auto object = try_get<T>();
    if (!object) throw std::logic_error(fmt::format("state not managed: {}", typeid(T).name()));
    return object;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace zelbra
