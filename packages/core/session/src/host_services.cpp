#include <bv/session/host_services.hpp>

namespace bv::session {

bool MemoryTrustStore::is_known(const crypto::PublicKey& key) const {
    std::lock_guard lock(mutex_);
    return known_.contains(key);
}

bool MemoryTrustStore::is_refused(const crypto::PublicKey& key) const {
    std::lock_guard lock(mutex_);
    return refused_.contains(key);
}

void MemoryTrustStore::remember(const crypto::PublicKey& key) {
    std::lock_guard lock(mutex_);
    known_.insert(key);
}

void MemoryTrustStore::refuse(const crypto::PublicKey& key) {
    std::lock_guard lock(mutex_);
    refused_.insert(key);
}

PromptFunction ScriptedPrompt::function() {
    return [this](const PromptRequest& request) {
        auto [sender, receiver] = runtime::OneShot<bool>::make(executor_);
        std::lock_guard lock(mutex_);
        pending_.push_back(Pending{request, std::move(sender)});
        return std::move(receiver);
    };
}

std::vector<PromptRequest> ScriptedPrompt::requests() const {
    std::lock_guard lock(mutex_);
    std::vector<PromptRequest> out;
    for (const auto& p : pending_) out.push_back(p.request);
    return out;
}

bool ScriptedPrompt::answer(bool yes) {
    std::lock_guard lock(mutex_);
    if (next_ >= pending_.size()) return false;
    auto sender = std::move(pending_[next_++].sender);
    if (sender) sender->send(yes);
    return true;
}

bool ScriptedPrompt::drop() {
    std::lock_guard lock(mutex_);
    if (next_ >= pending_.size()) return false;
    pending_[next_++].sender.reset();
    return true;
}

}  // namespace bv::session
