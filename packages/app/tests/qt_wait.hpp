#pragma once
// Runs a Qt event loop in a test until a call's callback came, and reads
// what the test server prints.

#include <bv/app/server/server_api.hpp>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <chrono>

#include <optional>

namespace bv::app::testing {

inline void qt_app() {
    static int argc = 1;
    static char name[] = "bv_app_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// `start` is given the callback that ends the wait.
template <typename T, typename Start>
ApiResult<T> wait_for(Start start) {
    qt_app();
    std::optional<ApiResult<T>> out;
    QEventLoop loop;
    start([&](ApiResult<T> r) {
        out = std::move(r);
        loop.quit();
    });
    if (!out) loop.exec();
    return std::move(*out);
}

// Runs the event loop until `done()` holds; false after `limit`.
template <typename Done>
bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// The bytes of the test server's printed certificates (hex).
inline std::string der_of(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace bv::app::testing
