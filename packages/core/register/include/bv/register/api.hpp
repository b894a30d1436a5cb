/*
 * Pairs plain value structs with free functions: requests have an encoder, replies a parser that
 * returns nothing for a body it cannot read. parse_record picks the parser from the reply type,
 * which lets read_reply in http.hpp serve every reply with one template.
 */
#pragma once
// The JSON records of the server's HTTPS API: the request bodies the core
// writes (compact, keys in field order) and the replies it reads (every key
// required once, unknown keys skipped, or the positional array form).

#include <bv/base/bytes.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bv::reg {

using base::Bytes;
using base::ByteView;

// Keys are written in field order, so a moved member changes the body. Aggregate initialisation
// follows the same order, and neighbouring strings can be swapped there without a compile error.
struct AgentHello {
    std::uint64_t time_ms = 0;
    std::string name;
    std::string os;
    std::string version;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
};

struct AssignRequest {
    std::uint64_t time_ms = 0;
    std::string token;
};

struct GrantRequest {
    std::string controller_identity_key;
    std::uint32_t target_partner_id = 0;
    std::string auth_binding;
    std::uint32_t permissions = 0;
};

struct ConnectRequest {
    std::uint64_t time_ms = 0;
    std::uint32_t partner_id = 0;
    std::vector<std::string> candidates;
    std::string session;
};

struct AgentHelloReply {
    // The type reaches 4294967295, while a typed identifier is limited to 100000000 to 999999999.
    std::uint32_t partner_id = 0;
    std::string binding;
    std::string root_key;
    std::uint64_t heartbeat_s = 0;
    std::vector<std::string> accounts;
    // Compares member by member, so the same accounts in another order are unequal.
    friend bool operator==(const AgentHelloReply&, const AgentHelloReply&) = default;
};

struct Info {
    std::string root_key;
    std::string name;
    std::string version;
    friend bool operator==(const Info&, const Info&) = default;
};

struct Lookup {
    std::uint32_t partner_id = 0;
    std::string name;
    bool online = false;
    std::uint64_t last_seen = 0;
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
    std::string binding;
    friend bool operator==(const Lookup&, const Lookup&) = default;
};

struct GrantReply {
    std::string grant;
    friend bool operator==(const GrantReply&, const GrantReply&) = default;
};

struct ConnectReply {
    std::uint32_t partner_id = 0;
    std::string binding;
    std::vector<std::string> candidates;
    std::string session;
    friend bool operator==(const ConnectReply&, const ConnectReply&) = default;
};

struct ApiError {
    std::string error;
    friend bool operator==(const ApiError&, const ApiError&) = default;
};

// When a request is signed, the signature covers these exact bytes, so they must be sent
// unchanged.
Bytes encode_agent_hello(const AgentHello& record);
Bytes encode_assign_request(const AssignRequest& record);
Bytes encode_grant_request(const GrantRequest& record);
Bytes encode_connect_request(const ConnectRequest& record);

std::optional<AgentHelloReply> parse_agent_hello_reply(ByteView body);
std::optional<Info> parse_info(ByteView body);
std::optional<Lookup> parse_lookup(ByteView body);
std::optional<GrantReply> parse_grant_reply(ByteView body);
std::optional<ConnectReply> parse_connect_reply(ByteView body);
// Nothing here is not fatal: the caller then shows the body's own text.
std::optional<ApiError> parse_api_error(ByteView body);

// The readers of a record type, for code generic over the reply.
template <typename R>
std::optional<R> parse_record(ByteView body);
// R appears only in the return type, so callers must name it. A full specialisation is not
// implicitly inline, and without the keyword each including source file would define it again. The
// primary template has no body, so a new reply type needs its own line here or linking fails.
template <> inline std::optional<AgentHelloReply> parse_record(ByteView b) { return parse_agent_hello_reply(b); }
template <> inline std::optional<Info> parse_record(ByteView b) { return parse_info(b); }
template <> inline std::optional<Lookup> parse_record(ByteView b) { return parse_lookup(b); }
template <> inline std::optional<GrantReply> parse_record(ByteView b) { return parse_grant_reply(b); }
template <> inline std::optional<ConnectReply> parse_record(ByteView b) { return parse_connect_reply(b); }
template <> inline std::optional<ApiError> parse_record(ByteView b) { return parse_api_error(b); }

}  // namespace bv::reg
