#pragma once

// Arithmetic in GF(2^8) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D) and
// generator 2, and the small matrix algebra the erasure coder needs. Internal to the blob
// component: ISA-L applies the matrices built here, so both must use the same field.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vyx::blob::gf256 {

std::uint8_t mul(std::uint8_t a, std::uint8_t b) noexcept;
// a^n with 0^0 = 1.
std::uint8_t pow(std::uint8_t a, unsigned n) noexcept;
// The multiplicative inverse of a non-zero element.
std::uint8_t inv(std::uint8_t a) noexcept;

// A dense row-major matrix over the field.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<std::uint8_t> cells;

  Matrix() = default;
  Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), cells(r * c, 0) {}
  std::uint8_t& at(std::size_t r, std::size_t c) { return cells[r * cols + c]; }
  std::uint8_t at(std::size_t r, std::size_t c) const { return cells[r * cols + c]; }
};

Matrix multiply(const Matrix& a, const Matrix& b);
// Gauss-Jordan inverse of a square matrix; nothing when it is singular.
std::optional<Matrix> invert(const Matrix& square);

// The systematic encoding matrix of RS(k, m): the (k + m) x k Vandermonde matrix (row r, column
// c holds r^c) times the inverse of its top k x k block. Its top k rows are the identity and row
// k + i yields parity shard i. Nothing when k is 0 or k + m exceeds the 256 field elements that
// can serve as distinct evaluation points.
std::optional<Matrix> rs_encoding_matrix(unsigned k, unsigned m);

}  // namespace vyx::blob::gf256
