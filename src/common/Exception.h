#pragma once

#include <stdexcept>
#include <string>

namespace vela {

// Processing failure: thrown by bitmap, frame and TIFF code and caught at the
// boundary of the operation that started the work, which logs what() and
// reports failure. It carries nothing but its message.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    explicit Exception(const char* message) : std::runtime_error(message) {}
};

} // namespace vela
