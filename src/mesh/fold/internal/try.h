#pragma once

// Declares `var` as the result of `expr` (a std::expected) and returns its error from the
// enclosing function when there is one: the field-by-field decoders read one field per line.
#define VYX_FOLD_TRY(var, expr) \
  auto var = (expr);            \
  if (!var) return std::unexpected(var.error())
