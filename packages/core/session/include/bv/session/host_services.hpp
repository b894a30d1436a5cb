#pragma once
// What the agent uses of the host service: the store of controller
// identities and the function that asks the person at the host. The host
// service implements both; the in-memory forms here serve tests and tools.

#include <bv/crypto/identity.hpp>
#include <bv/runtime/oneshot.hpp>

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bv::session {

// Controller identities the host knows or refuses. Shared by every session
// of the agent; each call takes the store's one mutex.
class TrustStore {
public:
    virtual ~TrustStore() = default;
    virtual bool is_known(const crypto::PublicKey& key) const = 0;
    virtual bool is_refused(const crypto::PublicKey& key) const = 0;
    // Adds the key to the known set; a failure to keep it is dropped.
    virtual void remember(const crypto::PublicKey& key) = 0;
};

// Both sets in memory only.
class MemoryTrustStore final : public TrustStore {
public:
    MemoryTrustStore() = default;
    MemoryTrustStore(std::set<crypto::PublicKey> known, std::set<crypto::PublicKey> refused)
        : known_(std::move(known)), refused_(std::move(refused)) {}

    bool is_known(const crypto::PublicKey& key) const override;
    bool is_refused(const crypto::PublicKey& key) const override;
    void remember(const crypto::PublicKey& key) override;
    void refuse(const crypto::PublicKey& key);

private:
    mutable std::mutex mutex_;
    std::set<crypto::PublicKey> known_;
    std::set<crypto::PublicKey> refused_;
};

// What the person at the host is asked about. Peer texts are already
// cleaned (sanitize_peer_text).
struct PromptRequest {
    std::string name;
    std::optional<std::string> account;
    boost::asio::ip::udp::endpoint address;
    crypto::PublicKey key{};
    std::uint32_t permissions = 0;
    bool known = false;
};

// true accepts; a sender dropped without an answer means no.
using PromptAnswer = runtime::OneShot<bool>::Receiver;
using PromptFunction = std::function<PromptAnswer(const PromptRequest&)>;

// A prompt function whose answers the caller gives later: every request is
// kept with the sending side of its answer.
class ScriptedPrompt {
public:
    explicit ScriptedPrompt(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Shares this object; it must outlive every call of the function.
    PromptFunction function();
    // The requests so far, oldest first.
    std::vector<PromptRequest> requests() const;
    // Answers the oldest unanswered request; false when there is none.
    bool answer(bool yes);
    // Drops the oldest unanswered request's sender, as a host that gave up.
    bool drop();

private:
    struct Pending {
        PromptRequest request;
        std::optional<runtime::OneShot<bool>::Sender> sender;
    };
    boost::asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::vector<Pending> pending_;
    std::size_t next_ = 0;
};

}  // namespace bv::session
