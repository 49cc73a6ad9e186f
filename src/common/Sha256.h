#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vela {

// SHA-256 of a stream of bytes, through the system's maintained library
// (OpenSSL's libcrypto, which uses the processor's SHA instructions; the
// system's CNG on Windows).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, size_t size);
    // The digest in lower-case hexadecimal, as sha256sum prints it. The
    // object starts anew afterwards.
    std::string HexDigest();

    // The digest of the whole file at `path`; empty (errno set) when it
    // cannot be read.
    static std::string OfFile(const std::string& path);

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace vela
