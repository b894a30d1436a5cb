/*
 * Translates handshake messages between their structs and protobuf wire bytes. Encoding visits the
 * one member an envelope holds and picks a write_fields overload by its type; decoding walks the
 * envelope's fields and uses the field number to find the merge function for that member. Both
 * directions rest on one rule: a member's field number is its index in EnvelopeBody plus one.
 * Reading merges into what is already there, so a field that occurs twice adds to the earlier one
 * or overrides it. The field numbers in each write_fields and its merge must agree, since nothing
 * checks them against each other.
 */
#include <bv/session/control.hpp>

#include <array>
#include <utility>

namespace bv::session {

using base::DecodeStatus;
using base::ProtoKey;
using base::ProtoReader;
using base::ProtoWriter;

// There is no default label, so a compiler that warns about unhandled enumerators can point out a
// new code without a word. The return after the switch serves values outside the enum, which a
// cast can produce.
std::string_view error_code_word(ErrorCode code) {
    switch (code) {
        case ErrorCode::Protocol: return "protocol";
        case ErrorCode::Version: return "version";
        case ErrorCode::Refused: return "refused";
        case ErrorCode::Locked: return "locked";
        case ErrorCode::Busy: return "busy";
        case ErrorCode::AuthFailed: return "auth-failed";
        case ErrorCode::Declined: return "declined";
        case ErrorCode::Identity: return "identity";
        case ErrorCode::Ticket: return "ticket";
        case ErrorCode::Unavailable: return "unavailable";
    }
    return "protocol";
}

// Makes a number received from the peer usable as an ErrorCode. 1 and 10 pass through, while 0 and
// 11 both become Protocol. A code added above 10 also needs this bound raised, or it will be read
// as Protocol.
ErrorCode clamp_error_code(std::uint32_t code) {
    if (code >= 1 && code <= 10) return static_cast<ErrorCode>(code);
    return ErrorCode::Protocol;
}

namespace {

// ---- writing: fields in ascending number, zero and empty values omitted ----

void write_signed_field(ProtoWriter& w, std::uint32_t field, const std::optional<Signed>& value) {
    // An absent value writes nothing at all, so the reader's optional stays empty instead of
    // holding a Signed with default contents.
    if (value) w.message_field(field, [&](ProtoWriter& inner) { crypto::write_signed_fields(inner, *value); });
}

void write_fields(ProtoWriter& w, const Hello& m) {
    w.uint_field(1, m.protocol_version);
    w.bytes_field(2, m.session_id);
    w.uint_field(3, m.target_partner_id);
    write_signed_field(w, 4, m.controller_binding);
    w.string_field(5, m.controller_name);
    w.string_field(6, m.app_version);
    w.uint_field(7, m.requested_permissions);
    w.packed_field(8, m.auth_methods);
    w.strings_field(9, m.capabilities);
}

void write_fields(ProtoWriter& w, const Refusal& m) {
    w.uint_field(1, m.reason);
    w.uint_field(2, m.retry_after);
}

// The result variant decides between fields 4 and 5, and an unset result writes neither. An
// accepted method of 0 still has to appear on the wire: if it were left out like other zeros, the
// reader would see an unset result, which on_hello_ack rejects as a protocol error.
void write_fields(ProtoWriter& w, const HelloAck& m) {
    w.uint_field(1, m.agent_partner_id);
    write_signed_field(w, 2, m.agent_binding);
    w.string_field(3, m.agent_name);
    // A set oneof member is written whatever its value.
    if (auto* accepted = std::get_if<std::uint32_t>(&m.result)) w.uint_always(4, *accepted);
    if (auto* refusal = std::get_if<Refusal>(&m.result))
        w.message_field(5, [&](ProtoWriter& inner) { write_fields(inner, *refusal); });
    w.strings_field(6, m.capabilities);
}

void write_fields(ProtoWriter& w, const AuthPasswordStart& m) {
    w.bytes_field(1, m.ke1_random);
    w.bytes_field(2, m.ke1_preset);
}

void write_fields(ProtoWriter& w, const AuthPasswordResponse& m) {
    w.bytes_field(1, m.ke2_random);
    w.bytes_field(2, m.ke2_preset);
}

// A finish message with record 0 and an empty ke3 is a legal value here. Both fields are then left
// out, and the reader ends up with the same defaults.
void write_fields(ProtoWriter& w, const AuthPasswordFinish& m) {
    w.uint_field(1, m.record);
    w.bytes_field(2, m.ke3);
}

void write_fields(ProtoWriter& w, const AuthResult& m) {
    w.uint_field(1, m.status);
    w.uint_field(2, m.permissions);
    w.uint_field(3, m.retry_after);
}

void write_fields(ProtoWriter& w, const ErrorMessage& m) { w.uint_field(1, m.code); }

void write_fields(ProtoWriter& w, const End& m) { w.uint_field(1, m.reason); }

void write_fields(ProtoWriter& w, const AuthGrant& m) { write_signed_field(w, 1, m.grant); }

void write_fields(ProtoWriter& w, const Envelope& m) {
    if (!m.body) return;
    // The variant index gives the field number: the first alternative has index 0 and goes out as
    // field 1, the ninth has index 8 and goes out as field 9. Reordering EnvelopeBody would
    // therefore change the wire format.
    const auto field = static_cast<std::uint32_t>(m.body->index() + 1);
    std::visit([&](const auto& member) { w.message_field(field, [&](ProtoWriter& inner) { write_fields(inner, member); }); },
               *m.body);
}

// ---- reading: merging into what earlier fields left -------------------------

using Handled = std::optional<DecodeStatus>;

// The value is created only once the nested reader has opened, so a broken length leaves an absent
// value absent. A value from an earlier occurrence of the field is kept and merged into, not
// reset.
Handled merge_signed_field(ProtoReader& in, std::optional<Signed>& value) {
    auto inner = in.nested("Signed");
    if (!inner) return std::unexpected(inner.error());
    if (!value) value.emplace();
    return crypto::merge_signed(*inner, *value);
}

// The handler for each field returns the status of its read, or nullopt for a number this message
// does not know. The two must stay distinct: a failed read is an error in the input, an unknown
// number is merely a field not handled here. List fields use append, so entries spread over
// several occurrences collect in one list.
DecodeStatus merge(ProtoReader& in, Hello& m) {
    return in.for_each_field([&](ProtoKey key) -> Handled {
        switch (key.field) {
            case 1: return in.read(m.protocol_version);
            case 2: return in.read(m.session_id);
            case 3: return in.read(m.target_partner_id);
            case 4: return merge_signed_field(in, m.controller_binding);
            case 5: return in.read(m.controller_name);
            case 6: return in.read(m.app_version);
            case 7: return in.read(m.requested_permissions);
            case 8: return in.append(m.auth_methods);
            case 9: return in.append(m.capabilities);
            default: return std::nullopt;
        }
    });
}

DecodeStatus merge(ProtoReader& in, Refusal& m) {
    return in.for_each_field([&](ProtoKey key) -> Handled {
        switch (key.field) {
            case 1: return in.read(m.reason);
            case 2: return in.read(m.retry_after);
            default: return std::nullopt;
        }
    });
}

DecodeStatus merge(ProtoReader& in, HelloAck& m) {
    return in.for_each_field([&](ProtoKey key) -> Handled {
        switch (key.field) {
            case 1: return in.read(m.agent_partner_id);
            case 2: return merge_signed_field(in, m.agent_binding);
            case 3: return in.read(m.agent_name);
            case 4: {
                // Read into a local first, so a failed read leaves the result as it was. On
                // success it replaces a refusal read earlier: of fields 4 and 5, the one that
                // comes last on the wire wins.
                std::uint32_t accepted = 0;
                if (auto ok = in.read(accepted); !ok) return ok;
                m.result = accepted;
                return DecodeStatus{};
            }
            case 5: {
                auto inner = in.nested("Refusal");
                if (!inner) return std::unexpected(inner.error());
                // An accepted method read earlier is replaced by a fresh Refusal, but an existing
                // Refusal is kept. Two occurrences of field 5, one with a reason and one with
                // retry_after, thus add up to one refusal with both.
                if (!std::holds_alternative<Refusal>(m.result)) m.result = Refusal{};
                return merge(*inner, std::get<Refusal>(m.result));
            }
            case 6: return in.append(m.capabilities);
            default: return std::nullopt;
        }
    });
}

DecodeStatus merge(ProtoReader& in, AuthPasswordStart& m) {
    return in.for_each_field([&](ProtoKey key) -> Handled {
        switch (key.field) {
            case 1: return in.read(m.ke1_random);
            case 2: return in.read(m.ke1_preset);
            default: return std::nullopt;
        }
    });
}

DecodeStatus merge(ProtoReader& in, AuthPasswordResponse& m) {
    return in.for_each_field([&](ProtoKey key) -> Handled {
        switch (key.field) {
            case 1: return in.read(m.ke2_random);
            case 2: return in.read(m.ke2_preset);
            default: return std::nullopt;
        }
    });
}

DecodeStatus merge(ProtoReader& in, AuthPasswordFinish& m) {
    return in.for_each_field([&](ProtoKey key) -> Handled {
        switch (key.field) {
            case 1: return in.read(m.record);
            case 2: return in.read(m.ke3);
            default: return std::nullopt;
        }
    });
}

DecodeStatus merge(ProtoReader& in, AuthResult& m) {
    return in.for_each_field([&](ProtoKey key) -> Handled {
        switch (key.field) {
            case 1: return in.read(m.status);
            case 2: return in.read(m.permissions);
            case 3: return in.read(m.retry_after);
            default: return std::nullopt;
        }
    });
}

// ErrorMessage and End: a single uint32 field 1.
DecodeStatus merge_single(ProtoReader& in, std::uint32_t& value) {
    return in.for_each_field([&](ProtoKey key) -> Handled {
        if (key.field == 1) return in.read(value);
        return std::nullopt;
    });
}

DecodeStatus merge(ProtoReader& in, ErrorMessage& m) { return merge_single(in, m.code); }

DecodeStatus merge(ProtoReader& in, End& m) { return merge_single(in, m.reason); }

DecodeStatus merge(ProtoReader& in, AuthGrant& m) {
    return in.for_each_field([&](ProtoKey key) -> Handled {
        if (key.field == 1) return merge_signed_field(in, m.grant);
        return std::nullopt;
    });
}

// Names handed to the nested readers, in the order of the EnvelopeBody alternatives: entry 8,
// AuthGrant, belongs to field 9. The assertion below compares only the counts, so a swapped pair
// would still compile and label a member with the wrong name.
constexpr std::string_view member_names[] = {
    "Hello",      "HelloAck",     "AuthPasswordStart", "AuthPasswordResponse", "AuthPasswordFinish",
    "AuthResult", "ErrorMessage", "End",               "AuthGrant"};
static_assert(std::size(member_names) == std::variant_size_v<EnvelopeBody>);

// The member of field number index + 1: merged into a member of the same
// kind, replacing one of another kind.
template <std::size_t Index>
DecodeStatus merge_member(ProtoReader& in, std::optional<EnvelopeBody>& body) {
    auto inner = in.nested(member_names[Index]);
    if (!inner) return std::unexpected(inner.error());
    // Only a body of another kind is thrown away. A Hello followed by an End leaves a fresh End,
    // while two Hello fields merge into one Hello. This runs after the nested reader has opened,
    // so a failure there keeps the earlier body.
    if (!body || body->index() != Index) body.emplace(std::in_place_index<Index>);
    return merge(*inner, std::get<Index>(*body));
}

using MemberMerge = DecodeStatus (*)(ProtoReader&, std::optional<EnvelopeBody>&);

// Expands to one merge_member instantiation per index, giving a table built at compile time. A new
// EnvelopeBody alternative gets its entry by itself, but needs its own merge overload to compile.
template <std::size_t... Index>
constexpr std::array<MemberMerge, sizeof...(Index)> member_merges(std::index_sequence<Index...>) {
    return {&merge_member<Index>...};
}

// Indexed by field number - 1.
constexpr auto merge_by_field = member_merges(std::make_index_sequence<std::variant_size_v<EnvelopeBody>>{});

}  // namespace

Bytes encode_envelope(const Envelope& envelope) {
    return base::proto_encode([&](ProtoWriter& w) { write_fields(w, envelope); });
}

base::Decoded<Envelope> decode_envelope(ByteView bytes) {
    Envelope envelope;
    ProtoReader in(bytes, "Envelope");
    auto ok = in.for_each_field([&](ProtoKey key) -> Handled {
        // The lower bound matters as much as the upper one: with field 0 the subtraction below
        // would wrap around and index far outside the table.
        if (key.field < 1 || key.field > merge_by_field.size()) return std::nullopt;
        return merge_by_field[key.field - 1](in, envelope.body);
    });
    // A failure anywhere discards the whole envelope, including members already merged. If the
    // walk succeeds without meeting a known member, the body stays empty, and the caller has to
    // handle that case.
    if (!ok) return std::unexpected(ok.error());
    return envelope;
}

}  // namespace bv::session
