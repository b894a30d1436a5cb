#include <bv/crypto/constants.hpp>
#include <bv/crypto/opaque.hpp>

#include <argon2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace bv::crypto {
namespace {

using opaque::Secret64;
using base::as_bytes;

std::unexpected<HandshakeError> fail(OpaqueError::Kind kind) {
    return std::unexpected(HandshakeError::opaque(OpaqueError{.kind = kind}));
}

ByteView credential_identifier(bool random_slot) {
    return as_bytes(random_slot ? constants::opaque_credential_random : constants::opaque_credential_preset);
}

opaque::Params params_for(ByteView server_identifier, ByteView context) {
    return {.stretch = opaque_stretch,
            .client_identity = as_bytes(constants::opaque_client_identifier),
            .server_identity = server_identifier,
            .context = context};
}

// One slot of the controller's check: its KE3 on a match, nothing on
// OPAQUE's invalid-login outcome, any other failure as the error. The
// session and export keys are dropped (and wiped) before returning.
using SlotOutcome = Result<std::optional<opaque::Ke3>>;

SlotOutcome check_slot(const opaque::ClientLoginState& state, ByteView password, ByteView ke2,
                       const opaque::Params& params) {
    auto finish = opaque::client_login_finish(state, password, ke2, params);
    if (finish) return finish->ke3;
    const HandshakeError& error = finish.error();
    if (error.kind() == HandshakeError::Kind::Opaque &&
        error.opaque_error().kind == OpaqueError::Kind::InvalidLogin)
        return std::nullopt;
    return std::unexpected(error);
}

// One piece of work that either the thread it was handed to or the caller
// runs, whichever claims it first; the caller waits until it has run.
class SharedTurn {
public:
    explicit SharedTurn(std::function<void()> work) : work_(std::move(work)) {}

    // Runs the work unless someone else has claimed it.
    void run_if_unclaimed() {
        if (claimed_.exchange(true)) return;
        work_();
        std::lock_guard lock(mutex_);
        done_ = true;
        done_signal_.notify_all();
    }
    // Runs it here if nobody has begun it; else waits until it is done.
    void finish() {
        run_if_unclaimed();
        std::unique_lock lock(mutex_);
        done_signal_.wait(lock, [&] { return done_; });
    }

private:
    std::function<void()> work_;
    std::atomic<bool> claimed_{false};
    std::mutex mutex_;
    std::condition_variable done_signal_;
    bool done_ = false;
};

// Hands the turn to `elsewhere`, or to a thread of its own (detached: the
// caller's finish() waits for the work, and the thread touches nothing of
// the caller's after it). A failure to start leaves it to the caller.
void start_turn(const std::shared_ptr<SharedTurn>& turn, const StartElsewhere& elsewhere) {
    auto run = [turn] { turn->run_if_unclaimed(); };
    try {
        if (elsewhere)
            elsewhere(std::move(run));
        else
            std::thread(std::move(run)).detach();
    } catch (...) {
    }
}

}  // namespace

// The reference implementation rather than libsodium's: libsodium maps its
// 64 MiB with MAP_POPULATE, which faults every page in while holding the
// process's memory-map lock, so a login's stretchings stalled for tens of
// milliseconds every runtime worker that grew its heap meanwhile. Here the
// memory comes from malloc and its pages fault in one by one. Same output.
Result<Secret64> opaque_stretch(const Secret64& oprf_output) {
    static const std::uint8_t salt[16] = {};
    Secret64 out;
    if (argon2id_hash_raw(std::uint32_t(opaque_stretch_passes), std::uint32_t(opaque_stretch_memory / 1024), 1,
                          oprf_output.data(), oprf_output.size(), salt, sizeof salt, out.data(),
                          out.size()) != ARGON2_OK)
        return fail(OpaqueError::Kind::Library);
    return out;
}

PasswordRecords new_password_records(const PublicKey& server_identifier) {
    PasswordRecords records;
    random_bytes(records.setup.oprf_seed.bytes);
    records.setup.server = opaque::generate_key_pair();
    records.setup.fake = opaque::generate_key_pair();
    records.server_identifier = server_identifier;
    return records;
}

Result<void> opaque_register(PasswordRecords& records, std::uint8_t slot, ByteView password) {
    const bool random_slot = slot == password_slot_random;
    auto start = opaque::client_registration_start(password, opaque::random_scalar());
    if (!start) return std::unexpected(start.error());
    auto response =
        opaque::server_registration_response(records.setup, start->request, credential_identifier(random_slot));
    if (!response) return std::unexpected(response.error());
    opaque::Secret32 envelope_nonce;
    random_bytes(envelope_nonce.bytes);
    auto finish = opaque::client_registration_finish(password, start->blind, *response,
                                                     params_for(records.server_identifier, {}), envelope_nonce);
    if (!finish) return std::unexpected(finish.error());
    (random_slot ? records.random : records.preset) = finish->record;
    return {};
}

Result<ServerLoginStart> opaque_server_start(const PasswordRecords& records, ByteView ke1_random,
                                             ByteView ke1_preset, OpaqueContext context) {
    const opaque::Params params = params_for(records.server_identifier, context);
    auto answer = [&](const std::optional<opaque::RegistrationRecord>& record, bool random_slot, ByteView ke1) {
        const auto random = opaque::ServerLoginRandom::fresh();
        if (record)
            return opaque::server_login_start(records.setup, *record, credential_identifier(random_slot), ke1,
                                              params, random);
        Secret64 masking_key;
        random_bytes(masking_key.bytes);
        return opaque::server_login_start(records.setup,
                                          opaque::fake_record(records.setup.fake.public_key, masking_key),
                                          credential_identifier(random_slot), ke1, params, random);
    };
    auto random = answer(records.random, true, ke1_random);
    if (!random) return std::unexpected(random.error());
    auto preset = answer(records.preset, false, ke1_preset);
    if (!preset) return std::unexpected(preset.error());

    ServerLoginStart out;
    out.ke2_random = random->ke2;
    out.ke2_preset = preset->ke2;
    out.pending.random = random->state;
    out.pending.preset = preset->state;
    out.pending.server_identifier = records.server_identifier;
    std::ranges::copy(context, out.pending.context.begin());
    return out;
}

Result<std::uint8_t> opaque_server_finish(PendingServerLogin pending, std::uint8_t slot, ByteView ke3) {
    const opaque::ServerLoginState* state = slot == password_slot_random   ? &pending.random
                                            : slot == password_slot_preset ? &pending.preset
                                                                           : nullptr;
    if (!state) return fail(OpaqueError::Kind::InvalidLogin);
    auto session_key = opaque::server_login_finish(*state, ke3);
    if (!session_key) return std::unexpected(session_key.error());
    return slot;
}

Result<ClientLoginStart> opaque_client_start(ByteView password) {
    auto random = opaque::client_login_start(password, opaque::ClientLoginRandom::fresh());
    if (!random) return std::unexpected(random.error());
    auto preset = opaque::client_login_start(password, opaque::ClientLoginRandom::fresh());
    if (!preset) return std::unexpected(preset.error());
    ClientLoginStart out;
    out.ke1_random = random->ke1;
    out.ke1_preset = preset->ke1;
    out.pending.random = random->state;
    out.pending.preset = preset->state;
    return out;
}

Result<std::optional<ClientLoginMatch>> opaque_client_finish(PendingClientLogin pending, ByteView password,
                                                             ByteView ke2_random, ByteView ke2_preset,
                                                             const PublicKey& server_identifier,
                                                             OpaqueContext context, const StartElsewhere& elsewhere) {
    const opaque::Params params = params_for(server_identifier, context);
    SlotOutcome preset = fail(OpaqueError::Kind::Library);
    auto turn = std::make_shared<SharedTurn>([&] {
        try {
            preset = check_slot(pending.preset, password, ke2_preset, params);
        } catch (...) {
            preset = fail(OpaqueError::Kind::Library);
        }
    });
    start_turn(turn, elsewhere);
    // The preset check may be running on another thread over this frame's
    // values: nothing may leave before finish().
    SlotOutcome random = fail(OpaqueError::Kind::Library);
    try {
        random = check_slot(pending.random, password, ke2_random, params);
    } catch (...) {
    }
    turn->finish();

    if (!random) return std::unexpected(random.error());
    if (*random) return ClientLoginMatch{password_slot_random, **random};
    if (!preset) return std::unexpected(preset.error());
    if (*preset) return ClientLoginMatch{password_slot_preset, **preset};
    return std::nullopt;
}

}  // namespace bv::crypto
