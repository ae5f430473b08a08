#pragma once
// Precondition checks that raise the standard exception kinds the binding
// translates (invalid_argument -> ValueError, runtime_error -> RuntimeError).

#include <stdexcept>

namespace velmora {

inline void require(bool condition, const char* message) {
  if (!condition) throw std::invalid_argument(message);
}

}  // namespace velmora
