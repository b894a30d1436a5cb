#pragma once
// Wire constants whose values are ours to choose. Every computer and every
// server that issues records must use exactly these bytes: changing one
// breaks interoperability with all existing peers and records.

#include <cstddef>
#include <string_view>

namespace bv::crypto::constants {

// Label of every request signature to the server and on the line.
inline constexpr std::string_view agent_request_label = "belvantor-agent-requests-v1";
// Label under which the identity key signs the TLS key record of a certificate.
inline constexpr std::string_view tls_key_label = "belvantor-tls-key-v1";
// Label of AccountGrant signatures by a server key.
inline constexpr std::string_view grant_label = "belvantor-grant-v1";
// Label of BindingRecord signatures by a server key.
inline constexpr std::string_view binding_label = "belvantor-binding-v1";
// Label of ServerKeyCert signatures by the root key.
inline constexpr std::string_view server_key_label = "belvantor-server-key-v1";

// TLS 1.3 exporter label of the channel-binding value.
inline constexpr std::string_view exporter_label = "EXPORTER-belvantor-session";
// SNI of every controller-to-agent connection; no decision depends on it.
inline constexpr std::string_view device_server_name = "device.belvantor.invalid";
// Session ALPN prefix; the protocol version follows in decimal.
inline constexpr std::string_view alpn_prefix = "belvantor/";

// OPAQUE client identifier shared by every controller.
inline constexpr std::string_view opaque_client_identifier = "belvantor-controller";
// OPAQUE credential identifiers of the two password slots.
inline constexpr std::string_view opaque_credential_random = "random";
inline constexpr std::string_view opaque_credential_preset = "preset";

// Subject and issuer commonName of every device certificate.
inline constexpr std::string_view certificate_common_name = "belvantor-device";
// Device-key extension OID 2.25.542825878.1013468697.2714038737.895563800.1: the UUID
// 205add96-3c68-4e19-a1c4-f1d135613818 as four 32-bit arcs under 2.25. GnuTLS
// (through libtasn1) cannot decode a certificate holding an arc wider than
// 64 bits and shows arcs from 2^63 on as negative, so no arc is that wide.
inline constexpr unsigned char device_key_extension_oid[] = {
    0x69, 0x82, 0x82, 0xEB, 0xBB, 0x16, 0x83, 0xE3, 0xA1, 0x9C, 0x19, 0x8A, 0x8E, 0x93, 0xE3, 0x51, 0x83, 0xAB, 0x84, 0xF0, 0x18, 0x01};

static_assert(agent_request_label.size() == 27);
static_assert(tls_key_label.size() == 20);
static_assert(grant_label.size() == 18);
static_assert(binding_label.size() == 20);
static_assert(server_key_label.size() == 23);
static_assert(exporter_label.size() == 26);
static_assert(opaque_client_identifier.size() == 20);
static_assert(opaque_credential_random.size() == 6 && opaque_credential_preset.size() == 6);
static_assert(opaque_credential_random != opaque_credential_preset);

}  // namespace bv::crypto::constants
