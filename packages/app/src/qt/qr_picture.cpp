#include <bv/app/qr/picture.hpp>

#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>
#include <qrencode.h>

#include "background.hpp"

#include <QBuffer>
#include <QImageReader>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace bv::app {

namespace {

std::optional<std::string> read_once(const QImage& rgb) {
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setBinarizer(ZXing::Binarizer::LocalAverage);
    const ZXing::ImageView view(rgb.constBits(), rgb.width(), rgb.height(), ZXing::ImageFormat::RGB,
                                int(rgb.bytesPerLine()));
    // The reader's own failures (no code, a malformed one) are an invalid result.
    const auto result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid()) return std::nullopt;
    return result.text();
}

}  // namespace

QrFound decode_qr(const QImage& picture) {
    try {
        QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
        if (rgb.isNull()) return std::unexpected(std::string("The picture could not be converted."));
        if (auto text = read_once(rgb)) return text;
        rgb.invertPixels();
        return read_once(rgb);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

QrFound decode_picture_now(const std::string& bytes, std::vector<PictureSize>* tried) {
    QByteArray data = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    QImageReader reader(&buffer);  // the format is told from the data
    const QImage picture = reader.read();
    if (picture.isNull()) return std::optional<std::string>();
    for (const auto size : qr_search_sizes(picture.width(), picture.height())) {
        if (tried) tried->push_back(size);
        const QImage sized = size == PictureSize{picture.width(), picture.height()}
                                 ? picture
                                 : picture.scaled(size.width, size.height, Qt::IgnoreAspectRatio,
                                                  Qt::SmoothTransformation);
        auto found = decode_qr(sized);
        if (!found || *found) return found;
    }
    return std::optional<std::string>();
}

void decode_picture(std::string bytes, std::function<void(QrFound)> done) {
    detail::run_in_background(
        [bytes = std::move(bytes)]() -> QrFound {
            try {
                return decode_picture_now(bytes);
            } catch (const std::exception& e) {
                return std::unexpected(std::string(e.what()));
            }
        },
        std::move(done));
}

std::expected<std::string, std::string> read_picture_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("Cannot open " + file.string() + ": " + std::strerror(errno));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::unexpected("Cannot read " + file.string() + ": " + std::strerror(errno));
    return std::move(bytes).str();
}

std::optional<QrModules> qr_modules(std::string_view text, QrLevel level) {
    const std::string data(text);
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeString8bit(data.c_str(), 0, level == QrLevel::low ? QR_ECLEVEL_L : QR_ECLEVEL_M), QRcode_free);
    if (!code) return std::nullopt;
    QrModules modules{code->width, std::vector<bool>(std::size_t(code->width) * std::size_t(code->width))};
    // The low bit of each module is its colour.
    for (std::size_t i = 0; i < modules.dark.size(); ++i) modules.dark[i] = code->data[i] & 1;
    return modules;
}

QImage qr_picture(std::string_view text, int module) {
    const auto code = qr_modules(text, QrLevel::medium);
    if (!code || module < 1) return {};
    constexpr int quiet = 4;
    const int side = (code->size + 2 * quiet) * module;
    QImage picture(side, side, QImage::Format_Grayscale8);
    picture.fill(255);
    for (int y = 0; y < side; ++y) {
        const int row = y / module - quiet;
        if (row < 0 || row >= code->size) continue;
        uchar* line = picture.scanLine(y);
        for (int x = 0; x < side; ++x) {
            const int column = x / module - quiet;
            if (column >= 0 && column < code->size && code->at(column, row)) line[x] = 0;
        }
    }
    return picture;
}

}  // namespace bv::app
