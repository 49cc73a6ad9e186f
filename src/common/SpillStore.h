#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vela {

// Bytes appended one after another and read back in order, held in memory
// up to a limit and beyond it in a file without a name (platform::OpenScratch)
// in a folder of the caller's: what a writer must keep until a file is
// closed stays within the memory of a short recording however long the
// recording is.
//
// Used by one thread.
class SpillStore {
public:
    // `folder`: where the scratch file goes ("" for the system's temporary
    // folder); `memoryLimit`: bytes held before it is made.
    explicit SpillStore(std::string folder, size_t memoryLimit = kMemoryLimit);
    ~SpillStore();

    SpillStore(const SpillStore&) = delete;
    SpillStore& operator=(const SpillStore&) = delete;

    // False when the scratch file cannot be made or written (Error() tells
    // why); the store then takes nothing more.
    bool Append(const void* data, size_t size);
    // Forgets everything from `size` on.
    void Truncate(uint64_t size);
    uint64_t Size() const { return fileBytes + memory.size(); }
    // Whether bytes went to the scratch file.
    bool Spilled() const { return fd >= 0; }
    // The system's error of a failed Append or Read, 0 otherwise.
    int Error() const { return error; }

    // Reads the store from `offset` on, in order; several may read at once.
    class Reader {
    public:
        // False (the store's Error() set where the system failed) when fewer
        // than `size` bytes are left or they cannot be read.
        bool Read(void* out, size_t size);
        uint64_t Position() const { return position; }

    private:
        friend class SpillStore;
        Reader(SpillStore& store, uint64_t offset) : store(&store), position(offset) {}
        SpillStore* store;
        uint64_t position;
        std::vector<uint8_t> buffer; // of the scratch file, from bufferAt
        uint64_t bufferAt = 0;
    };
    Reader ReadFrom(uint64_t offset = 0) { return Reader(*this, offset); }

    // Bytes held in memory before a scratch file is made.
    static constexpr size_t kMemoryLimit = size_t(4) << 20;

private:
    // Writes what memory holds to the end of the scratch file.
    bool Spill();

    std::string folder;
    size_t memoryLimit;
    int fd = -1;
    uint64_t fileBytes = 0;      // bytes in the scratch file
    std::vector<uint8_t> memory; // the bytes after them
    int error = 0;
};

} // namespace vela
