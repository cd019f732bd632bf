#include "core/format.h"

#if !defined(FMT_HEADER_ONLY) && defined(__clang__)
// Under clang the declaration in core/format.h names a symbol libfmt does not have (g++ built
// it, and spells the signature differently), so the one copy of the engine is this one.
template void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>& buf, fmt::string_view text,
                                            fmt::format_args args, fmt::detail::locale_ref loc);
#endif
