#pragma once
// Channels between the program and the application inside one process: a
// binary messenger that routes messages by channel name, and method
// channels that speak the message codec over it.
//
// Thread safety: UI thread only. Handlers run inside send(), on the caller's
// thread; a reply may be given later, but on the same thread.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bv/program/codec.hpp"

namespace bv::program {

// Takes the one answer to one message; an empty answer means no handler or
// not implemented.
using BinaryReply = std::function<void(const Bytes& answer)>;

class BinaryMessenger {
public:
    using Handler = std::function<void(const Bytes& message, BinaryReply reply)>;

    // An empty handler removes the channel's handler.
    void set_handler(const std::string& channel, Handler handler);
    // Hands the message to the channel's handler; `reply` is called exactly
    // once (with an empty answer when no handler answers).
    void send(const std::string& channel, const Bytes& message, BinaryReply reply);

private:
    std::map<std::string, std::shared_ptr<Handler>, std::less<>> handlers_;
};

// The one answer to one method call. A result dropped without an answer
// answers "not implemented", so every call is answered exactly once;
// answers after the first are ignored.
class MethodResult {
public:
    explicit MethodResult(BinaryReply reply) : reply_(std::move(reply)) {}
    MethodResult(MethodResult&&) noexcept = default;
    MethodResult& operator=(MethodResult&&) = delete;
    ~MethodResult();

    void success(Value value = {});
    void error(std::string code, std::string message, Value details = {});
    void not_implemented();

private:
    void answer(const Reply& reply);
    BinaryReply reply_;
};

class MethodChannel {
public:
    using Handler = std::function<void(const MethodCall& call, MethodResult result)>;

    MethodChannel(BinaryMessenger& messenger, std::string name);
    // Removes the handler that this object set, if any: a channel made only
    // to invoke leaves the other side's handler alone.
    ~MethodChannel();
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    void set_handler(Handler handler);
    // Calls the method on the other side; `on_reply` gets its answer, or an
    // error "bad-reply" when the answer does not decode.
    void invoke(const std::string& method, const Value& argument, std::function<void(const Reply&)> on_reply);

private:
    BinaryMessenger& messenger_;
    std::string name_;
    bool handles_ = false;
};

}  // namespace bv::program
