// The parts of the platform layer that read the same on every system.
#include "platform/Platform.h"

#include <cerrno>

namespace vela::platform {

std::string LastErrorText()
{
    return ErrorText(errno);
}

std::string OneLine(const std::string& text)
{
    std::string oneLine;
    oneLine.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n')
            oneLine += c;
    return oneLine;
}

} // namespace vela::platform
