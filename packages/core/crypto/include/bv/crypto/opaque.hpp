#pragma once
// The host password: OPAQUE records in two slots and the three-message login
// that a controller runs against both slots at once.
//
// Configuration (the same on every installation): ristretto255-SHA512,
// Argon2id v19 with 64 MiB, 3 passes, one lane, a zero 16-byte salt and a
// 64-byte output as key stretching, the fixed controller identifier as client
// identity, the host's Ed25519 identity key as server identity and, in login,
// the connection's 32-byte channel binding value as context.

#include <bv/base/bytes.hpp>
#include <bv/crypto/error.hpp>
#include <bv/crypto/identity.hpp>
#include <bv/crypto/opaque_core.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace bv::crypto {

// Slot numbers, as the `record` field of AuthPasswordFinish carries them.
inline constexpr std::uint8_t password_slot_none = 0;
inline constexpr std::uint8_t password_slot_random = 1;
inline constexpr std::uint8_t password_slot_preset = 2;

// Argon2id parameters of the key stretching.
inline constexpr unsigned long long opaque_stretch_passes = 3;
inline constexpr std::size_t opaque_stretch_memory = std::size_t{65536} * 1024;

// The key stretching of this configuration.
Result<opaque::Secret64> opaque_stretch(const opaque::Secret64& oprf_output);

// The 32-byte channel binding value of one connection.
using OpaqueContext = std::span<const std::uint8_t, 32>;

// One host password's server setup and records. Immutable once shared; a
// password change builds new records.
struct PasswordRecords {
    opaque::ServerSetup setup;
    PublicKey server_identifier{};
    std::optional<opaque::RegistrationRecord> random;  // slot 1
    std::optional<opaque::RegistrationRecord> preset;  // slot 2
};

// Fresh random OPRF seed, server key pair and fake key pair; both slots empty.
PasswordRecords new_password_records(const PublicKey& server_identifier);

// Registers `password` into slot 1 (slot == 1) or slot 2 (any other value),
// replacing that slot's record. Runs one key stretching: call it off the
// network tasks.
Result<void> opaque_register(PasswordRecords& records, std::uint8_t slot, ByteView password);

// The host's state between its second and third password message.
struct PendingServerLogin {
    opaque::ServerLoginState random;
    opaque::ServerLoginState preset;
    PublicKey server_identifier{};
    std::array<std::uint8_t, 32> context{};
};

struct ServerLoginStart {
    opaque::Ke2 ke2_random{};
    opaque::Ke2 ke2_preset{};
    PendingServerLogin pending;
};

// Answers both first messages; an empty slot answers with a fake record that
// never matches. Fails when either KE1 does not decode.
Result<ServerLoginStart> opaque_server_start(const PasswordRecords& records, ByteView ke1_random,
                                             ByteView ke1_preset, OpaqueContext context);

// The slot number when `ke3` proves the password for `slot`; InvalidLogin
// for a wrong password or a slot other than 1 and 2, a Size error naming
// "mac" for a KE3 shorter than 64 bytes. Consumes the pending login.
Result<std::uint8_t> opaque_server_finish(PendingServerLogin pending, std::uint8_t slot, ByteView ke3);

// The controller's state between its first and second password message.
struct PendingClientLogin {
    opaque::ClientLoginState random;
    opaque::ClientLoginState preset;
};

struct ClientLoginStart {
    opaque::Ke1 ke1_random{};
    opaque::Ke1 ke1_preset{};
    PendingClientLogin pending;
};

// Two independent first messages of the same password.
Result<ClientLoginStart> opaque_client_start(ByteView password);

struct ClientLoginMatch {
    std::uint8_t slot = password_slot_none;
    opaque::Ke3 ke3{};
};

// Starts a piece of work on another thread (a pool's, say) and returns.
using StartElsewhere = std::function<void(std::function<void()>)>;

// Checks both second messages at once, the random slot on the calling
// thread and the preset slot through `elsewhere` (a thread of its own when
// empty): the matching slot with its third message (slot 1 when both match),
// nothing when neither matches, or the error that decides the outcome.
// Blocks for about one key stretching. When the preset check has not begun
// by the time the random one is done (a pool with every thread busy), the
// calling thread runs it itself, so a pool that the caller belongs to
// cannot deadlock.
Result<std::optional<ClientLoginMatch>> opaque_client_finish(PendingClientLogin pending, ByteView password,
                                                             ByteView ke2_random, ByteView ke2_preset,
                                                             const PublicKey& server_identifier,
                                                             OpaqueContext context,
                                                             const StartElsewhere& elsewhere = {});

}  // namespace bv::crypto
