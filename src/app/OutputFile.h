#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/AtomicFile.h"

namespace vela {

// Removes the temporary file of an output whose writing failed, so that no
// half-written file is mistaken for a good one (a file of an earlier run
// under the final name stays as it was), and reports the outcome under the
// output's final name: "Removed output file" (information) or "Cannot
// remove output file" (error). True when the temporary file is gone.
bool RemoveFailedOutput(AtomicFile& file);

// Gives a complete output its final name; on failure logs why (the caller
// then reports the output as failed and removes it). `digest`: the
// output's SHA-256 where it was taken while it was written, for --manifest.
bool CommitOutput(AtomicFile& file, const std::string& digest = {});

// Writes the whole text to `fd`, through short writes and interrupted
// calls; false (errno set) on the first failure, a full disk or a file size
// limit among them.
bool WriteAll(int fd, const std::string& text);

// Tests only: `damage` is called with the temporary file of every output
// that --verify is about to read back, after it was written and closed (a
// test changes a byte of it there). Empty (the default) does nothing.
void DamageVerifiedOutputsForTests(std::function<void(const std::string& tempPath)> damage);
void DamageVerifiedOutputForTests(const std::string& tempPath);

// --verify of a text output: reads back `file`'s temporary file (closed)
// and compares it byte for byte with `text`. False, with an error line
// naming the file and the first differing byte, when it differs.
bool VerifyWrittenText(const AtomicFile& file, const std::string& text);

// The whole file at `path`; false (errno set) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& content);

// Where two texts first differ ("byte 17, line 2"), for messages.
std::string FirstDifference(const std::string& found, const std::string& expected);

// --manifest: while `outputs` is set, every output that gets its name
// (CommitOutput) or is kept (KeepExistingOutput) is appended to it, with
// its SHA-256 where it was taken on the way. Null stops the recording.
struct FinishedOutput {
    std::string name;
    std::string digest; // empty: to be hashed
};
void RecordFinishedOutputs(std::vector<FinishedOutput>* outputs);

// For --skip-existing: whether a complete output named `fileName` is there.
// Outputs get their names only once whole, so any regular file under the
// name is one; a folder or a symbolic link there is not. Logs the info line
// for the kept output when it is.
bool KeepExistingOutput(const std::string& fileName);

// The frame numbers whose per-frame outputs (single pages, particle CSVs)
// one recording has named so far. A damaged or re-numbered recording can
// hold two frames with one number; both would get one file name, and the
// later frame would silently replace the earlier one's file.
class FrameOutputNames {
public:
    // True when no earlier frame of the recording took `frameNr`. Otherwise
    // logs an error naming both stack indices, the frame number and the
    // file, and the caller skips the frame.
    bool Claim(uint32_t frameNr, uint32_t index, const std::string& fileName);

private:
    std::unordered_map<uint32_t, uint32_t> firstIndex; // frame number -> stack index
};

} // namespace vela
