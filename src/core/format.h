// fmt, with its formatting engine compiled once. fmt::format reaches the engine through a
// function compiled into libfmt, but fmt::format_to instantiates the engine's template again in
// every source that calls it: some 70 KB of code and three to four seconds of compiling each.
// libfmt holds the instantiation for char; declaring it here makes the compiler use that one.
// Include this header, not <fmt/format.h>, in a source that calls fmt::format_to. Only g++
// names that instantiation as Debian's libfmt (built with g++) does: clang spells the `std::`
// inside its signature differently, so under clang the core compiles it once (format.cpp).
#pragma once
#include <fmt/format.h>

#ifndef FMT_HEADER_ONLY
extern template FMT_API void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>& buf,
                                                           fmt::string_view text,
                                                           fmt::format_args args,
                                                           fmt::detail::locale_ref loc);
#endif
