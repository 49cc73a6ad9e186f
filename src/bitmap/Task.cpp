#include "bitmap/Task.h"

#include <exception>

namespace vela {

void Task::Done()
{
    semaphore->Release(1);
}

void Task::Perform() noexcept
{
    try {
        Run();
    } catch (const std::exception& e) {
        failed = true;
        try {
            error = e.what();
        } catch (...) {
            // No memory for the text: the flag alone still reports the failure.
            error.clear();
        }
    } catch (...) {
        failed = true;
        error.clear();
    }
    Done();
}

void Task::ClearError()
{
    failed = false;
    error.clear();
}

} // namespace vela
