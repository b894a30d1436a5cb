#pragma once
// Servers of other makers in front of the test registration server, on
// loopback, as an organisation may run them.

#include "support/child_process.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bv::reg::testing {

// A fresh self-signed certificate for localhost and 127.0.0.1 with its key,
// as PEM files in a directory of their own (the key readable by its owner
// only); all removed when dropped.
struct PemFiles {
    PemFiles();
    ~PemFiles();
    PemFiles(const PemFiles&) = delete;
    PemFiles& operator=(const PemFiles&) = delete;
    std::string dir, cert, key;
    std::string pin;  // of the certificate, hex
};

// The TLS 1.3 server of Python's ssl module (OpenSSL) that passes requests
// on to the test server at `upstream` and lays its records out in TCP
// segments as `args` say (see segmenting_server.py).
class SegmentingServer {
public:
    SegmentingServer(std::uint16_t upstream, std::vector<std::string> args);
    std::string address() const;

private:
    PemFiles files_;
    ChildProcess process_;
    std::uint16_t port_ = 0;
};

// nginx as a TLS-terminating reverse proxy on 127.0.0.1 in front of the
// test server at `upstream` (TLS 1.3 only, its own certificate, its session
// tickets on, the line's upgrade passed through); its port is chosen free
// when it starts, and it runs until dropped.
class NginxProxy {
public:
    explicit NginxProxy(std::uint16_t upstream);
    std::string address() const;
    // The pin of nginx's certificate, hex.
    const std::string& pin() const { return files_.pin; }
    // nginx's error log, for a failure's message.
    std::string error_log() const;
    // One line "<method> <path> <status> <seconds>" per request answered.
    std::string access_log() const;

private:
    PemFiles files_;
    std::uint16_t port_ = 0;
    std::optional<ChildProcess> process_;
};

}  // namespace bv::reg::testing
