#include "binding_check.hpp"

#include <bv/client/host/host_shared.hpp>
#include <bv/register/identifiers.hpp>

#include <utility>

namespace bv::client::detail {

std::optional<CheckedBinding> check_binding(std::string_view hex, const crypto::PublicKey& root_key,
                                            std::uint32_t partner_id,
                                            const std::optional<crypto::PublicKey>& identity_key) {
    auto envelope = reg::decode_signed_hex(hex);
    if (!envelope) return std::nullopt;
    const auto now = std::uint64_t(unix_seconds_now());
    auto verified = crypto::verify_binding(*envelope, root_key, now);
    // A binding past its lifetime does not check either.
    if (!verified || verified->expires_at <= now) return std::nullopt;
    // A binding for another id or another key would be refused by every
    // controller.
    if (verified->partner_id != partner_id || (identity_key && verified->identity_key != *identity_key))
        return std::nullopt;
    return CheckedBinding{std::move(*envelope), *verified};
}

}  // namespace bv::client::detail
