#pragma once
// Finds an event of one type inside the nested variants that composed
// behaviours and swarms hand out.
#include <type_traits>
#include <variant>

namespace p2p::testing {

template <class>
inline constexpr bool kIsVariant = false;
template <class... Ts>
inline constexpr bool kIsVariant<std::variant<Ts...>> = true;

// The event of type T inside nested variants, or nullptr.
template <class T, class V>
const T* as(const V& v) {
  return std::visit(
      [](const auto& x) -> const T* {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, T>) {
          return &x;
        } else if constexpr (kIsVariant<X>) {
          return as<T>(x);
        } else {
          return nullptr;
        }
      },
      v);
}

}  // namespace p2p::testing
