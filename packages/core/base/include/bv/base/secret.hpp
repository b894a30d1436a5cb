/*
 * Keeps secret bytes in two owning types, one with its size fixed at compile time and one sized at
 * run time, and overwrites them with zeros on destruction. Both go through wipe, whose pointer
 * form does the work. A copy is a separate secret, wiped by its own destructor.
 */
#pragma once
// Owned secret bytes that are wiped when dropped.

#include <bv/base/bytes.hpp>

#include <array>
#include <cstdint>
#include <utility>

namespace bv::base {

void wipe(void* data, std::size_t size);

inline void wipe(std::span<std::uint8_t> bytes) { wipe(bytes.data(), bytes.size()); }

// A fixed-size secret (keys, seeds, nonces of a login state).
template <std::size_t N>
struct SecretArray {
    std::array<std::uint8_t, N> bytes{};

    SecretArray() = default;
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    ~SecretArray() { wipe(bytes.data(), N); }

    std::uint8_t* data() { return bytes.data(); }
    const std::uint8_t* data() const { return bytes.data(); }
    static constexpr std::size_t size() { return N; }
    ByteView view() const { return {bytes.data(), N}; }
};

// A variable-size secret byte string.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(ByteView from) : bytes_(from.begin(), from.end()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    // The buffer itself changes hands, so moving leaves no second copy of the secret behind.
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    // Taking other by value covers copy, move and self-assignment: the new bytes exist before
    // clear zeroes the old ones.
    SecretBytes& operator=(SecretBytes other) noexcept {
        clear();
        bytes_.swap(other.bytes_);
        return *this;
    }
    ~SecretBytes() { clear(); }

    // Zeroing must come before bytes_.clear(), which sets the size to 0 and would leave wipe
    // nothing to cover.
    void clear() {
        wipe(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    ByteView view() const { return {bytes_.data(), bytes_.size()}; }
    std::span<std::uint8_t> span() { return {bytes_.data(), bytes_.size()}; }

private:
    Bytes bytes_;
};

}  // namespace bv::base
