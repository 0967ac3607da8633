#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// What a router keeps in a record for its own use: a few bytes the record
// holds and never looks at; only the router that put them there reads
// them. They start zeroed, and a router stores and loads a plain value of
// its own type in them, so that keeping it costs no allocation.
class TRouterSlot {
 public:
  static constexpr std::size_t kBytes = 16;

  template <class T>
  T Load() const {
    CheckFits<T>();
    T value{};
    std::memcpy(static_cast<void*>(&value), FBytes, sizeof value);
    return value;
  }
  template <class T>
  void Store(const T& value) {
    CheckFits<T>();
    std::memcpy(FBytes, static_cast<const void*>(&value), sizeof value);
  }

 private:
  template <class T>
  static constexpr void CheckFits() {
    static_assert(std::is_trivially_copyable_v<T>, "a router slot holds plain values");
    static_assert(sizeof(T) <= kBytes && alignof(T) <= alignof(std::uint64_t), "too large for a router slot");
  }

  alignas(std::uint64_t) unsigned char FBytes[kBytes] = {};
};
