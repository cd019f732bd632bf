/*
 * Builds log and antilog tables at compile time and turns each product of non-zero elements into
 * an addition of logs; addition and subtraction in the field are both XOR. The matrix code rests
 * on these scalar functions: rs_encoding_matrix fills a Vandermonde matrix with pow, inverts its
 * top block with invert and joins the two with multiply.
 */
#include "storage/blob/gf256.h"

#include <array>
#include <cassert>
#include <utility>

namespace vyx::blob::gf256 {

namespace {

struct Tables {
  std::array<std::uint8_t, 512> exp{};  // doubled so exp[log a + log b] needs no reduction
  std::array<std::uint8_t, 256> log{};
};

// x runs through the powers of 2: 1, 2, 4 up to 128, then 256 ^ 0x11D = 29, so exp[8] is 29 and
// log[29] is 8. Zero is no power of 2, so log[0] is a meaningless 0 and callers must test for zero
// first.
constexpr Tables make_tables() {
  Tables t;
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(x);
    t.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  // The largest index mul can form is 254 + 254 = 508, which stays inside the table.
  for (unsigned i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
  return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

std::uint8_t mul(std::uint8_t a, std::uint8_t b) noexcept {
  if (a == 0 || b == 0) return 0;
  // For example mul(2, 128) adds the logs 1 + 7 and reads exp[8] = 29.
  return kTables.exp[static_cast<unsigned>(kTables.log[a]) + kTables.log[b]];
}

std::uint8_t pow(std::uint8_t a, unsigned n) noexcept {
  // Testing n first gives 0^0 = 1. Row 0 of the Vandermonde matrix needs it, since an all-zero row
  // would make the top block singular.
  if (n == 0) return 1;
  if (a == 0) return 0;
  // Powers of a non-zero element repeat every 255 steps, hence the modulus.
  return kTables.exp[(static_cast<unsigned>(kTables.log[a]) * n) % 255];
}

std::uint8_t inv(std::uint8_t a) noexcept {
  assert(a != 0);
  // For a = 1 this reads exp[255], which the doubled table sets to 1.
  return kTables.exp[255 - kTables.log[a]];
}

Matrix multiply(const Matrix& a, const Matrix& b) {
  assert(a.cols == b.rows);
  Matrix out(a.rows, b.cols);
  for (std::size_t r = 0; r < a.rows; ++r) {
    for (std::size_t c = 0; c < b.cols; ++c) {
      std::uint8_t acc = 0;
      for (std::size_t i = 0; i < a.cols; ++i) acc ^= mul(a.at(r, i), b.at(i, c));
      out.at(r, c) = acc;
    }
  }
  return out;
}

std::optional<Matrix> invert(const Matrix& square) {
  assert(square.rows == square.cols);
  const std::size_t n = square.rows;
  Matrix work = square;
  Matrix out(n, n);
  for (std::size_t i = 0; i < n; ++i) out.at(i, i) = 1;
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    while (pivot < n && work.at(pivot, col) == 0) ++pivot;
    if (pivot == n) return std::nullopt;
    // A zero on the diagonal does not yet mean singular; a lower row may serve. The same swap in
    // `out` keeps both matrices under the same row operations.
    if (pivot != col) {
      for (std::size_t c = 0; c < n; ++c) {
        std::swap(work.at(pivot, c), work.at(col, c));
        std::swap(out.at(pivot, c), out.at(col, c));
      }
    }
    // Taken before the loop, which overwrites the pivot cell it comes from.
    const std::uint8_t scale = inv(work.at(col, col));
    for (std::size_t c = 0; c < n; ++c) {
      work.at(col, c) = mul(work.at(col, c), scale);
      out.at(col, c) = mul(out.at(col, c), scale);
    }
    for (std::size_t r = 0; r < n; ++r) {
      // A copy is needed: the loop below turns this cell into zero at c == col while later columns
      // still need the factor.
      const std::uint8_t f = work.at(r, col);
      if (r == col || f == 0) continue;
      for (std::size_t c = 0; c < n; ++c) {
        work.at(r, c) ^= mul(f, work.at(col, c));
        out.at(r, c) ^= mul(f, out.at(col, c));
      }
    }
  }
  return out;
}

std::optional<Matrix> rs_encoding_matrix(unsigned k, unsigned m) {
  if (k == 0 || k + m > 256) return std::nullopt;
  Matrix vandermonde(k + m, k);
  for (unsigned r = 0; r < k + m; ++r) {
    for (unsigned c = 0; c < k; ++c) {
      vandermonde.at(r, c) = pow(static_cast<std::uint8_t>(r), c);
    }
  }
  Matrix top(k, k);
  for (unsigned r = 0; r < k; ++r) {
    for (unsigned c = 0; c < k; ++c) top.at(r, c) = vandermonde.at(r, c);
  }
  // A Vandermonde block over distinct points is never singular; this guards the arithmetic.
  auto top_inv = invert(top);
  if (!top_inv) return std::nullopt;
  return multiply(vandermonde, *top_inv);
}

}  // namespace vyx::blob::gf256
