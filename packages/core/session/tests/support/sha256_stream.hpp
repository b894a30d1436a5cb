#pragma once
// A running SHA-256 over everything fed to it, for the programs and tests
// that compare what crossed a session.

#include <bv/base/bytes.hpp>

#include <gnutls/crypto.h>

#include <string>

namespace bv::session::testing {

class Sha256Stream {
public:
    Sha256Stream() { gnutls_hash_init(&hash_, GNUTLS_DIG_SHA256); }
    ~Sha256Stream() { gnutls_hash_deinit(hash_, nullptr); }
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void add(base::ByteView bytes) { gnutls_hash(hash_, bytes.data(), bytes.size()); }
    // The digest so far in hex; the hash starts over afterwards.
    std::string hex() {
        base::Bytes out(32);
        gnutls_hash_output(hash_, out.data());
        return base::to_hex(out);
    }

private:
    gnutls_hash_hd_t hash_{};
};

}  // namespace bv::session::testing
