#pragma once
// QR pictures: reading a login code from a picture file (decoded by Qt's
// image readers, searched by the QR reader at the sizes of
// qr_search_sizes, normal and then inverted), and drawing one.

#include <bv/app/qr/login_code.hpp>

#include <QImage>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::app {

// The text of the first QR code found, none when there is none (or the
// bytes are no picture), or the text of any other failure.
using QrFound = std::expected<std::optional<std::string>, std::string>;

// The picture's own reading, on the calling thread. `tried`, when given,
// receives each size searched.
QrFound decode_picture_now(const std::string& bytes, std::vector<PictureSize>* tried = nullptr);

// The same on a thread of its own that is handed the bytes and gives back
// only the outcome; `done` is called on the calling thread's Qt event loop.
void decode_picture(std::string bytes, std::function<void(QrFound)> done);

// One picture as it is: the QR reader (QR codes only, trying harder,
// local-average binariser), then the same on the inverted picture.
QrFound decode_qr(const QImage& picture);

// The whole content of the file the screens' dialog chose, or the file
// system's error.
std::expected<std::string, std::string> read_picture_file(const std::filesystem::path& file);

// The modules of a QR code of `text`, its version the smallest that holds
// the text: `size` rows of `size`, row by row, true for a dark module. None
// when the text does not fit in a QR code.
enum class QrLevel { low, medium };
struct QrModules {
    int size = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return dark[std::size_t(y) * std::size_t(size) + std::size_t(x)]; }
};
std::optional<QrModules> qr_modules(std::string_view text, QrLevel level);

// A QR code of `text` (medium error correction), dark modules on white,
// `module` pixels a module, with the standard quiet zone of four modules.
// A null picture when the text does not fit in a QR code.
QImage qr_picture(std::string_view text, int module = 8);

}  // namespace bv::app
