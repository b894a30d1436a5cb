#include "bv/program/messenger.hpp"

namespace bv::program {

void BinaryMessenger::set_handler(const std::string& channel, Handler handler) {
    if (handler)
        handlers_[channel] = std::make_shared<Handler>(std::move(handler));
    else
        handlers_.erase(channel);
}

void BinaryMessenger::send(const std::string& channel, const Bytes& message, BinaryReply reply) {
    auto it = handlers_.find(channel);
    if (it == handlers_.end()) {
        if (reply) reply({});
        return;
    }
    // Held here, so that a handler that replaces itself runs to its end.
    std::shared_ptr<Handler> handler = it->second;
    (*handler)(message, std::move(reply));
}

MethodResult::~MethodResult() { not_implemented(); }

void MethodResult::answer(const Reply& reply) {
    if (!reply_) return;
    BinaryReply once = std::move(reply_);
    reply_ = nullptr;
    once(encode_reply(reply));
}

void MethodResult::success(Value value) { answer(Reply(std::move(value))); }

void MethodResult::error(std::string code, std::string message, Value details) {
    answer(Reply(ReplyError{std::move(code), std::move(message), std::move(details)}));
}

void MethodResult::not_implemented() { answer(Reply(NotImplemented{})); }

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
    if (handles_) messenger_.set_handler(name_, nullptr);
}

void MethodChannel::set_handler(Handler handler) {
    handles_ = bool(handler);
    if (!handler) {
        messenger_.set_handler(name_, nullptr);
        return;
    }
    messenger_.set_handler(name_, [handler = std::move(handler)](const Bytes& message, BinaryReply reply) {
        MethodResult result(std::move(reply));
        auto call = decode_call(message);
        if (!call) {
            result.error("bad-message", call.error().display());
            return;
        }
        handler(*call, std::move(result));
    });
}

void MethodChannel::invoke(const std::string& method, const Value& argument,
                           std::function<void(const Reply&)> on_reply) {
    messenger_.send(name_, encode_call(MethodCall{method, argument}),
                    [on_reply = std::move(on_reply)](const Bytes& answer) {
                        if (!on_reply) return;
                        auto reply = decode_reply(answer);
                        if (!reply)
                            on_reply(Reply(ReplyError{"bad-reply", reply.error().display(), {}}));
                        else
                            on_reply(*reply);
                    });
}

}  // namespace bv::program
