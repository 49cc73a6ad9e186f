#pragma once

#include "common/Log.h"

namespace vela {

// Prints each log entry as one line, "[L] message": errors on standard error,
// everything else on standard output.
class ConsoleLogger : public Log::IListener {
public:
    ConsoleLogger() = default;
    ~ConsoleLogger() override;

    void OnLogEntry(const Log::Entry& entry) override;
};

} // namespace vela
