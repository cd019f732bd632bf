// Documentation texts assembled at compile time, so that a default a docstring states is the
// constant the code uses rather than a copy of it:
//
//   inline constexpr std::string_view kHead = "Transmit window in bytes (default ";
//   inline constexpr std::string_view kTail = ").";
//   constexpr const char* kDoc = doc_text::join<kHead, doc_text::Decimal<kWindow>::text, kTail>;
//
// The parts are string views with static storage (namespace-scope constants or static members).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vyx::python::doc_text {

namespace detail {

constexpr std::size_t digits(std::uint64_t v) noexcept {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

template <const std::string_view&... Parts>
struct Joined {
  static constexpr auto chars = [] {
    std::array<char, (Parts.size() + ... + 0) + 1> out{};
    std::size_t at = 0;
    ((Parts.copy(out.data() + at, Parts.size()), at += Parts.size()), ...);
    out[at] = '\0';
    return out;
  }();
};

}  // namespace detail

// The decimal digits of V.
template <std::uint64_t V>
struct Decimal {
  static constexpr auto chars = [] {
    std::array<char, detail::digits(V) + 1> out{};
    std::uint64_t v = V;
    for (std::size_t i = detail::digits(V); i-- > 0;) {
      out[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    out[detail::digits(V)] = '\0';
    return out;
  }();
  static constexpr std::string_view text{chars.data(), detail::digits(V)};
};

// The parts one after the other, as a C string.
template <const std::string_view&... Parts>
inline constexpr const char* join = detail::Joined<Parts...>::chars.data();

// The same as a view.
template <const std::string_view&... Parts>
inline constexpr std::string_view joined{detail::Joined<Parts...>::chars.data(),
                                         detail::Joined<Parts...>::chars.size() - 1};

}  // namespace vyx::python::doc_text
