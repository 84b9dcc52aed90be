// SPDX-License-Identifier: BSD-2-Clause-Patent
// A view of a contiguous array: pointer and length travel together, so a
// callee cannot be handed one without the other. There is no hosted library
// in the image, hence no std::span.
#pragma once

#include <Uefi/UefiBaseType.h>

template <typename T> class Span {
public:
  constexpr Span() = default;
  constexpr Span(T *Data, UINTN Size) : Data_(Data), Size_(Size) {}
  template <UINTN N> constexpr Span(T (&Array)[N]) : Data_(Array), Size_(N) {}

  constexpr T *data() const { return Data_; }
  constexpr UINTN size() const { return Size_; }
  constexpr bool empty() const { return Size_ == 0; }
  constexpr T &operator[](UINTN Index) const { return Data_[Index]; }
  constexpr T *begin() const { return Data_; }
  constexpr T *end() const { return Data_ + Size_; }

private:
  T *Data_ = nullptr;
  UINTN Size_ = 0;
};
