#pragma once
// The built-ins of the server client: the maker's link service, its root
// key, the authorities its certificate is checked against and the public
// STUN servers. Host and root key are settings of the build (CMake cache
// values BV_LINK_HOST and BV_LINK_ROOT_KEY, which the application reads
// too); no environment variable or file changes them; the
// internal interfaces take each one as a parameter whose default is the
// value here, so tests can point them at a server on loopback.

#include <bv/build_settings.hpp>
#include <bv/crypto/tls_web.hpp>

#include <cstdint>
#include <string_view>

namespace bv::reg::constants {

// The link service, reached on port 443 only.
inline constexpr std::string_view link_service_host = build::link_host;
inline constexpr std::uint16_t link_service_port = 443;
inline constexpr std::uint16_t default_server_port = 443;

// The authorities the link service's certificate must chain to: the
// system's certificate store.
inline crypto::CaStore link_authorities() { return crypto::CaStore::system(); }

// The link service's Ed25519 root public key as 64 hex digits.
inline constexpr std::string_view link_root_key_hex = build::link_root_key_hex;

// The two public STUN servers are lan's default_stun_servers(), which the
// direct connections already ask; one list, so the two never drift apart.

// The application protocol of every server connection.
inline constexpr std::string_view server_alpn = "http/1.1";

// The version the core announces in its hello.
inline constexpr std::string_view core_version = "0.1.0";

static_assert(link_root_key_hex.size() == 64);

}  // namespace bv::reg::constants
