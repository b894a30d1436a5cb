#include <bv/client/session/request.hpp>

#include <bv/base/json_reader.hpp>

namespace bv::client {

namespace {

std::optional<base::SecretBytes> secret(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    base::SecretBytes out(base::as_bytes(*text));
    base::wipe(text->data(), text->size());
    return out;
}

}  // namespace

std::optional<SessionRequest> read_session_request(std::string_view text) {
    auto doc = base::parse_document(text);
    if (!doc) return std::nullopt;
    // The array form must reach the data folder, the sixth value.
    base::FieldReader in(*doc, base::FieldReader::Arity{6, 10});
    SessionRequest r;
    r.target = in.text("target");
    r.server = in.optional_text("server");
    r.server_pin = in.optional_text("server_pin");
    r.password = *secret(in.text_or("password", {}));
    r.token = secret(in.optional_text("token"));
    r.dir = in.text("dir");
    r.name = in.optional_text("name");
    r.accept_identity = in.optional_text("accept_identity");
    r.video = in.optional_boolean("video");
    r.control = in.optional_boolean("control");
    if (!in.finish()) return std::nullopt;
    return r;
}

}  // namespace bv::client
