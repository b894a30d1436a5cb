#pragma once
// Servers of other makers in front of the test registration server, on
// loopback, as an organisation may run them.

#include "support/child_process.hpp"

#include <cstdint>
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

}  // namespace bv::reg::testing
