#pragma once
// The check of a server-signed binding as a reply carries it, shared by the
// host's registration and the controller's route through the link service,
// so that both hold a binding to one expiry rule.

#include <bv/crypto/identity.hpp>
#include <bv/crypto/signed.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace bv::client::detail {

struct CheckedBinding {
    crypto::Signed envelope;  // as received, for handing on
    crypto::VerifiedBinding verified;
};

// The hex binding checked under `root_key` now: signed through a server key
// the root certified, naming `partner_id` (and `identity_key` when given),
// and not yet expired. Nothing when any of it fails.
std::optional<CheckedBinding> check_binding(std::string_view hex, const crypto::PublicKey& root_key,
                                            std::uint32_t partner_id,
                                            const std::optional<crypto::PublicKey>& identity_key = std::nullopt);

}  // namespace bv::client::detail
