#pragma once
// A strict walker over the DER of one X.509 certificate. It checks the
// structure only (no signature, name or chain checks) and hands out views
// into the input, so the input must outlive the result.

#include <bv/base/bytes.hpp>
#include <bv/crypto/error.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace bv::crypto::x509 {

using base::ByteView;

struct Extension {
    ByteView oid;  // content of the OBJECT IDENTIFIER
    bool critical = false;
    ByteView value;  // content of extnValue
};

struct Certificate {
    std::uint64_t version = 0;  // as encoded: 0 is v1 (also when omitted), 2 is v3
    ByteView tbs;               // the whole TBSCertificate element
    ByteView serial;            // INTEGER content
    ByteView issuer;            // whole Name elements
    ByteView subject;
    std::uint64_t not_before = 0;  // unix seconds
    std::uint64_t not_after = 0;
    ByteView subject_public_key_info;  // the whole element
    std::vector<Extension> extensions;  // in certificate order
    ByteView signature_algorithm;       // the outer AlgorithmIdentifier element
    ByteView signature;                 // BIT STRING content after the unused-bits byte
};

struct Parsed {
    Certificate certificate;
    ByteView rest;  // bytes after the certificate
};

// Any structural fault gives Malformed "certificate".
Result<Parsed> parse_certificate(ByteView der);

// Strict UTCTime (YYMMDDHHMMSSZ) or GeneralizedTime (YYYYMMDDHHMMSSZ) content
// to unix seconds; the type must be the one RFC 5280 prescribes for the year.
// Nothing on any other form or a year before 1970.
std::optional<std::uint64_t> parse_time(std::uint8_t tag, ByteView content);

}  // namespace bv::crypto::x509
