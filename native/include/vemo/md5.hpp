// MD5 (RFC 1321), one-shot. Row digests must match hashlib.md5 bit for bit.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vemo {

struct Digest128 {
    std::uint64_t hi;  // first eight digest bytes, big-endian
    std::uint64_t lo;  // last eight digest bytes, big-endian
};

Digest128 md5(const unsigned char* data, std::size_t len);

}  // namespace vemo
