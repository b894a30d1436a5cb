#pragma once
// Work on a thread of its own that shares nothing with the caller: it is
// handed what it needs and gives back only its result, which `done`
// receives on the calling thread's Qt event loop.

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <thread>
#include <utility>

namespace bv::app::detail {

template <typename Work, typename Done>
void run_in_background(Work work, Done done) {
    auto* context = new QObject;  // lives on the calling thread; goes with the answer
    std::thread([work = std::move(work), done = std::move(done), context]() mutable {
        auto result = work();
        QMetaObject::invokeMethod(
            context,
            [done = std::move(done), result = std::move(result), context]() mutable {
                done(std::move(result));
                context->deleteLater();
            },
            Qt::QueuedConnection);
    }).detach();
}

}  // namespace bv::app::detail
