// Reading a login code from a 4000 x 3000 picture: how long the reading
// takes, and how long the event loop of the thread that asked is held up
// meanwhile (against the same loop left alone for as long).
#include <bv/app/qr/picture.hpp>

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImageWriter>
#include <QPainter>
#include <QTimer>

namespace {

using namespace bv::app;

const std::string& photo() {
    static const std::string bytes = [] {
        const QImage qr = qr_picture(login_qr("123456789", "abc123"), 30);
        QImage picture(4000, 3000, QImage::Format_RGB32);
        picture.fill(QColor(235, 232, 225));
        QPainter painter(&picture);
        painter.drawImage(1400, 900, qr);
        painter.end();
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter(&buffer, "jpeg").write(picture);
        return data.toStdString();
    }();
    return bytes;
}

void BM_DecodeLargePicture(benchmark::State& state) {
    for (auto _ : state) {
        auto found = decode_picture_now(photo());
        if (!found || !*found) state.SkipWithError("no code found");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_DecodeLargePicture)->Unit(benchmark::kMillisecond)->UseRealTime();

// The longest gap between the ticks of a 1 ms timer while `work` runs.
template <typename Work>
double longest_gap_ms(Work work) {
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start(1);
    work(loop);
    loop.exec();
    return double(longest) / 1e6;
}

void BM_StallWhileDecoding(benchmark::State& state) {
    double decoding = 0, idle = 0;
    for (auto _ : state) {
        qint64 took = 0;
        decoding = std::max(decoding, longest_gap_ms([&](QEventLoop& loop) {
            auto* started = new QElapsedTimer;
            started->start();
            decode_picture(photo(), [&, started](QrFound) {
                took = started->elapsed();
                delete started;
                loop.quit();
            });
        }));
        // The loop alone, as long as the decoding took.
        idle = std::max(idle, longest_gap_ms([&](QEventLoop& loop) {
            QTimer::singleShot(int(took), &loop, &QEventLoop::quit);
        }));
    }
    state.counters["stall_ms"] = decoding;
    state.counters["idle_stall_ms"] = idle;
    state.counters["stall_ratio"] = idle > 0 ? decoding / idle : 0;
}
BENCHMARK(BM_StallWhileDecoding)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
