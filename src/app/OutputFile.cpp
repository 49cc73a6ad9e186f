/*
 * Carries an output from its unfinished temporary file to its final name, or removes it when a
 * step fails. A caller writes the text, may have the closed file read back and compared, and then
 * commits it, which closes and renames it. The list of finished outputs and the test hook are
 * process-wide, so one setting applies to every caller. Output names are claimed per recording, in
 * an object the caller keeps.
 */
#include "app/OutputFile.h"

#include "common/Log.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>

namespace vela {

bool RemoveFailedOutput(AtomicFile& file)
{
    const std::string& fileName = file.FinalName();
    if (!file.Discard()) {
        LogFileError("remove", file.TempPath(), errno);
        LogError("Cannot remove output file '%s'", fileName.c_str());
        return false;
    }
    // What was removed is the unfinished temporary file: a file of an
    // earlier run under the final name is still there, and the user must
    // not be told it is gone.
    if (platform::InspectPath(fileName) != platform::PathKind::Missing)
        LogInfo("Removed output file '%s' (its unfinished temporary file '%s'; the earlier '%s' is kept)",
                fileName.c_str(), file.TempPath().c_str(), fileName.c_str());
    else
        LogInfo("Removed output file '%s'", fileName.c_str());
    return true;
}

namespace {

// Borrowed, not owned: the vector must outlive the recording, or be unset with null before it
// goes.
std::vector<FinishedOutput>* finishedOutputs = nullptr;

void Finished(const std::string& name, const std::string& digest = {})
{
    if (finishedOutputs)
        finishedOutputs->push_back({name, digest});
}

} // namespace

void RecordFinishedOutputs(std::vector<FinishedOutput>* outputs)
{
    finishedOutputs = outputs;
}

bool CommitOutput(AtomicFile& file, const std::string& digest)
{
    // Closing comes before the rename because a write error may surface only here, and the final
    // name must not go to such a file. WriteParticles may have closed the file already, so closing
    // twice has to succeed.
    if (!file.CloseFd()) {
        LogFileError("write", file.FinalName(), errno);
        return false;
    }
    if (file.Commit()) {
        // Recorded only after the rename, so the list never gains a name that was not given.
        Finished(file.FinalName(), digest);
        return true;
    }
    // Taken at once: logging may change it.
    const std::string error = platform::LastErrorText();
    LogError("Cannot rename '%s' to '%s': %s", file.TempPath().c_str(), file.FinalName().c_str(), error.c_str());
    return false;
}

bool KeepExistingOutput(const std::string& fileName)
{
    if (platform::InspectPath(fileName) != platform::PathKind::Regular)
        return false;
    LogInfo("Output file '%s' already exists, keeping it", fileName.c_str());
    Finished(fileName);
    return true;
}

bool FrameOutputNames::Claim(uint32_t frameNr, uint32_t index, const std::string& fileName)
{
    // emplace leaves an existing entry alone, so the first index stays: if indices 3, 7 and 9 all
    // carry number 12, both 7 and 9 are reported against 3.
    const auto [at, fresh] = firstIndex.emplace(frameNr, index);
    if (fresh)
        return true;
    LogError("Stack index %u repeats frame number %u of stack index %u, skipping this frame: '%s' is not replaced",
             index, frameNr, at->second, fileName.c_str());
    return false;
}

bool WriteAll(int fd, const std::string& text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const int64_t n = platform::Write(fd, data, left);
        // Nothing was taken by an interrupted call, so the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, or a descriptor that accepts nothing would keep the loop
        // running forever.
        if (n <= 0)
            return false;
        // After a short write only the rest is sent: with 10 bytes left and 4 taken, the next call
        // starts 4 further on with 6.
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& content)
{
    // Earlier content must go first, since the callback only appends.
    content.clear();
    return platform::ReadFileToEnd(path, [&](const uint8_t* data, size_t size) {
        content.append(reinterpret_cast<const char*>(data), size);
    });
}

std::string FirstDifference(const std::string& found, const std::string& expected)
{
    size_t at = 0;
    while (at < found.size() && at < expected.size() && found[at] == expected[at])
        ++at;
    if (at == found.size() && at == expected.size())
        return {};
    const size_t line = 1 + size_t(std::count(expected.begin(), expected.begin() + std::min(at, expected.size()), '\n'));
    if (at == found.size())
        return "ends at byte " + std::to_string(at) + " (line " + std::to_string(line) + "), expected " +
               std::to_string(expected.size()) + " bytes";
    if (at == expected.size())
        return "has " + std::to_string(found.size()) + " bytes, expected " + std::to_string(expected.size());
    return "differs at byte " + std::to_string(at) + " (line " + std::to_string(line) + ")";
}

namespace {

std::function<void(const std::string&)>& DamageHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

} // namespace

void DamageVerifiedOutputsForTests(std::function<void(const std::string& tempPath)> damage)
{
    DamageHook() = std::move(damage);
}

void DamageVerifiedOutputForTests(const std::string& tempPath)
{
    // Calling an empty std::function throws, hence the test.
    if (DamageHook())
        DamageHook()(tempPath);
}

bool VerifyWrittenText(const AtomicFile& file, const std::string& text)
{
    // Must run before the read, so that the comparison sees the damage.
    DamageVerifiedOutputForTests(file.TempPath());
    std::string found;
    if (!ReadWholeFile(file.TempPath(), found)) {
        LogFileError("read back", file.FinalName(), errno);
        return false;
    }
    // The order matters: the wording describes the first text as measured against the second.
    const std::string difference = FirstDifference(found, text);
    if (difference.empty())
        return true;
    LogError("Output file '%s' does not read back as written: it %s", file.FinalName().c_str(), difference.c_str());
    return false;
}

} // namespace vela
