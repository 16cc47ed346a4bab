// An unsigned integer of a fixed number of 32-bit limbs, the exact arithmetic behind the
// module's floating-point formatting (to_chars.cpp): the shortest digits and the exact digits
// of a value are worked out on integers that hold its significand scaled by powers of two and
// ten, with no rounding anywhere.
#pragma once

#include <cstdint>

#include "vemt/fault.hpp"

namespace vemt_module_std {

// An unsigned integer of up to kLimbs 32-bit limbs, little end first: enough for the largest
// numbers formatting meets (about 1100 bits, for the digits of the smallest subnormal).
class BigNumber {
 public:
  static constexpr int kLimbs = 160;

  BigNumber() = default;
  explicit BigNumber(std::uint64_t value) {
    limbs_[0] = static_cast<std::uint32_t>(value);
    limbs_[1] = static_cast<std::uint32_t>(value >> 32);
    size_ = 2;
    trim();
  }

  bool is_zero() const noexcept { return size_ == 0; }

  std::uint64_t low_word() const noexcept {
    return std::uint64_t{limb(0)} | (std::uint64_t{limb(1)} << 32);
  }

  void multiply_small(std::uint32_t factor) noexcept {
    std::uint64_t carry = 0;
    for (int i = 0; i < size_; ++i) {
      const std::uint64_t product = std::uint64_t{limbs_[i]} * factor + carry;
      limbs_[i] = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0) push(static_cast<std::uint32_t>(carry));
  }

  void multiply_power_of_ten(int exponent) noexcept {
    for (; exponent >= 9; exponent -= 9) multiply_small(1'000'000'000);
    static constexpr std::uint32_t kSmallPowers[] = {1,      10,      100,      1000,     10000,
                                                     100000, 1000000, 10000000, 100000000};
    if (exponent > 0) multiply_small(kSmallPowers[exponent]);
  }

  void shift_left(int bits) noexcept {
    if (size_ == 0 || bits == 0) return;
    const int limbs = bits / 32;
    const int rest = bits % 32;
    const int new_size = size_ + limbs + 1;
    if (new_size > kLimbs) overflow();
    for (int i = size_; i < new_size; ++i) limbs_[i] = 0;
    for (int i = size_ - 1; i >= 0; --i) {
      const std::uint64_t wide = std::uint64_t{limbs_[i]} << rest;
      limbs_[i + limbs + 1] |= static_cast<std::uint32_t>(wide >> 32);
      limbs_[i + limbs] = static_cast<std::uint32_t>(wide);
    }
    for (int i = 0; i < limbs; ++i) limbs_[i] = 0;
    size_ = new_size;
    trim();
  }

  void shift_right(int bits) noexcept {
    const int limbs = bits / 32;
    const int rest = bits % 32;
    if (limbs >= size_) {
      size_ = 0;
      return;
    }
    for (int i = 0; i + limbs < size_; ++i) {
      const std::uint64_t wide =
          std::uint64_t{limbs_[i + limbs]} | (std::uint64_t{limb(i + limbs + 1)} << 32);
      limbs_[i] = static_cast<std::uint32_t>(wide >> rest);
    }
    size_ -= limbs;
    trim();
  }

  // Keeps the number modulo 2^bits.
  void keep_low_bits(int bits) noexcept {
    const int limbs = bits / 32;
    const int rest = bits % 32;
    if (limbs >= size_) return;
    if (rest != 0) {
      limbs_[limbs] &= (std::uint32_t{1} << rest) - 1;
      size_ = limbs + 1;
    } else {
      size_ = limbs;
    }
    trim();
  }

  void add(const BigNumber& other) noexcept {
    const int size = size_ > other.size_ ? size_ : other.size_;
    std::uint64_t carry = 0;
    for (int i = 0; i < size; ++i) {
      const std::uint64_t sum = std::uint64_t{limb(i)} + other.limb(i) + carry;
      limbs_[i] = static_cast<std::uint32_t>(sum);
      carry = sum >> 32;
    }
    size_ = size;
    if (carry != 0) push(static_cast<std::uint32_t>(carry));
  }

  // Requires *this >= other.
  void subtract(const BigNumber& other) noexcept {
    std::int64_t borrow = 0;
    for (int i = 0; i < size_; ++i) {
      std::int64_t difference = std::int64_t{limbs_[i]} - other.limb(i) - borrow;
      borrow = difference < 0 ? 1 : 0;
      limbs_[i] = static_cast<std::uint32_t>(difference + (borrow << 32));
    }
    trim();
  }

  // Divides by `divisor` and returns the remainder.
  std::uint32_t divide_small(std::uint32_t divisor) noexcept {
    std::uint64_t remainder = 0;
    for (int i = size_ - 1; i >= 0; --i) {
      const std::uint64_t wide = (remainder << 32) | limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(wide / divisor);
      remainder = wide % divisor;
    }
    trim();
    return static_cast<std::uint32_t>(remainder);
  }

  friend int compare(const BigNumber& a, const BigNumber& b) noexcept {
    if (a.size_ != b.size_) return a.size_ < b.size_ ? -1 : 1;
    for (int i = a.size_ - 1; i >= 0; --i) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

 private:
  std::uint32_t limb(int i) const noexcept { return i < size_ ? limbs_[i] : 0; }

  void push(std::uint32_t value) noexcept {
    if (size_ == kLimbs) overflow();
    limbs_[size_++] = value;
  }

  void trim() noexcept {
    while (size_ > 0 && limbs_[size_ - 1] == 0) --size_;
  }

  // The bounds above make this unreachable; it is a fault rather than a wrong number.
  [[noreturn]] static void overflow() noexcept {
    vemt::raise_fault("number text: integer arithmetic exceeded its bound");
  }

  std::uint32_t limbs_[kLimbs] = {};
  int size_ = 0;
};

inline BigNumber sum(BigNumber a, const BigNumber& b) noexcept {
  a.add(b);
  return a;
}

}  // namespace vemt_module_std
