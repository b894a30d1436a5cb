#include <bv/register/api.hpp>

#include <bv/base/json_reader.hpp>

#include <limits>

namespace bv::reg {

namespace {

using nlohmann::ordered_json;
using base::FieldReader;

constexpr std::uint64_t u16_max = 65535;
constexpr std::uint64_t u32_max = 4294967295u;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Compact, members in insertion order; a text that is not UTF-8 has its
// broken bytes replaced rather than failing the write.
Bytes written(const ordered_json& body) {
    return base::to_bytes(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

ordered_json texts(const std::vector<std::string>& list) {
    ordered_json out = ordered_json::array();
    for (const auto& s : list) out.push_back(s);
    return out;
}

template <typename R, typename F>
std::optional<R> read(ByteView body, std::size_t fields, F fill) {
    auto doc = base::parse_document(body);
    if (!doc) return std::nullopt;
    FieldReader in(*doc, fields);
    R record = fill(in);
    if (!in.finish()) return std::nullopt;
    return record;
}

}  // namespace

Bytes encode_agent_hello(const AgentHello& r) {
    ordered_json body;
    body["time_ms"] = r.time_ms;
    body["name"] = r.name;
    body["os"] = r.os;
    body["version"] = r.version;
    body["port"] = r.port;
    body["addresses"] = texts(r.addresses);
    return written(body);
}

Bytes encode_assign_request(const AssignRequest& r) {
    ordered_json body;
    body["time_ms"] = r.time_ms;
    body["token"] = r.token;
    return written(body);
}

Bytes encode_grant_request(const GrantRequest& r) {
    ordered_json body;
    body["controller_identity_key"] = r.controller_identity_key;
    body["target_partner_id"] = r.target_partner_id;
    body["auth_binding"] = r.auth_binding;
    body["permissions"] = r.permissions;
    return written(body);
}

Bytes encode_connect_request(const ConnectRequest& r) {
    ordered_json body;
    body["time_ms"] = r.time_ms;
    body["partner_id"] = r.partner_id;
    body["candidates"] = texts(r.candidates);
    body["session"] = r.session;
    return written(body);
}

std::optional<AgentHelloReply> parse_agent_hello_reply(ByteView body) {
    return read<AgentHelloReply>(body, 5, [](FieldReader& in) {
        AgentHelloReply r;
        r.partner_id = std::uint32_t(in.integer("partner_id", u32_max));
        r.binding = in.text("binding");
        r.root_key = in.text("root_key");
        r.heartbeat_s = in.integer("heartbeat_s", u64_max);
        r.accounts = in.texts("accounts");
        return r;
    });
}

std::optional<Info> parse_info(ByteView body) {
    return read<Info>(body, 3, [](FieldReader& in) {
        Info r;
        r.root_key = in.text("root_key");
        r.name = in.text("name");
        r.version = in.text("version");
        return r;
    });
}

std::optional<Lookup> parse_lookup(ByteView body) {
    return read<Lookup>(body, 7, [](FieldReader& in) {
        Lookup r;
        r.partner_id = std::uint32_t(in.integer("partner_id", u32_max));
        r.name = in.text("name");
        r.online = in.boolean("online");
        r.last_seen = in.integer("last_seen", u64_max);
        r.addresses = in.texts("addresses");
        r.port = std::uint16_t(in.integer("port", u16_max));
        r.binding = in.text("binding");
        return r;
    });
}

std::optional<GrantReply> parse_grant_reply(ByteView body) {
    return read<GrantReply>(body, 1, [](FieldReader& in) { return GrantReply{in.text("grant")}; });
}

std::optional<ConnectReply> parse_connect_reply(ByteView body) {
    return read<ConnectReply>(body, 4, [](FieldReader& in) {
        ConnectReply r;
        r.partner_id = std::uint32_t(in.integer("partner_id", u32_max));
        r.binding = in.text("binding");
        r.candidates = in.texts("candidates");
        r.session = in.text("session");
        return r;
    });
}

std::optional<ApiError> parse_api_error(ByteView body) {
    return read<ApiError>(body, 1, [](FieldReader& in) { return ApiError{in.text("error")}; });
}

}  // namespace bv::reg
