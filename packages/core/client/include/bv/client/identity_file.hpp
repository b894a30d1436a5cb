#pragma once
// A core data folder's long-term identity in "identity.pk8", paired at each
// load with a fresh TLS key and device certificate.

#include <bv/crypto/device_cert.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace bv::client {

using LoadedIdentity = crypto::TlsIdentity;

inline constexpr const char* identity_file_name = "identity.pk8";

// Loads the folder's identity, or makes one when the folder has none (the
// folder and its parents are created). An existing file is never replaced.
// The error is a display text.
std::expected<LoadedIdentity, std::string> load_identity(const std::filesystem::path& folder);
// The same at a given time in seconds since 1970, for the certificate.
std::expected<LoadedIdentity, std::string> load_identity(const std::filesystem::path& folder, std::uint64_t now);

}  // namespace bv::client
