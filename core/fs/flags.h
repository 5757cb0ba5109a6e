#pragma once

#include <cstdint>
#include <type_traits>

namespace kel {
namespace util {

// Flags: a set of bit flags of the enumeration E, held as one unsigned 32-bit
// value. The raw value is what reaches the operating system. A plain value
// type, used by any thread that holds it.
template <typename E>
class Flags {
 public:
  using value_type = uint32_t;

  constexpr Flags() noexcept : m_value(0) {}
  constexpr Flags(E value) noexcept : m_value(static_cast<value_type>(value)) {}
  constexpr explicit Flags(value_type value) noexcept : m_value(value) {}

  constexpr value_type value() const noexcept { return m_value; }
  constexpr bool empty() const noexcept { return m_value == 0; }
  constexpr explicit operator bool() const noexcept { return m_value != 0; }

  // True when every bit of `flags` is set here.
  constexpr bool contains(Flags flags) const noexcept { return (m_value & flags.m_value) == flags.m_value; }

  constexpr Flags operator|(Flags other) const noexcept { return Flags(m_value | other.m_value); }
  constexpr Flags operator&(Flags other) const noexcept { return Flags(m_value & other.m_value); }
  constexpr Flags operator^(Flags other) const noexcept { return Flags(m_value ^ other.m_value); }
  constexpr Flags operator~() const noexcept { return Flags(~m_value); }
  Flags& operator|=(Flags other) noexcept { m_value |= other.m_value; return *this; }
  Flags& operator&=(Flags other) noexcept { m_value &= other.m_value; return *this; }
  Flags& operator^=(Flags other) noexcept { m_value ^= other.m_value; return *this; }

  constexpr bool operator==(Flags other) const noexcept { return m_value == other.m_value; }
  constexpr bool operator!=(Flags other) const noexcept { return m_value != other.m_value; }

 private:
  value_type m_value;
};

}  // namespace util
}  // namespace kel
