// Login codes read from pictures the test draws: dark on light and light on
// dark, in each of the five formats the picker offers, and the sizes a
// picture is searched at.
#include <bv/app/qr/picture.hpp>

#include "qt_wait.hpp"

#include <gtest/gtest.h>

#include <gif_lib.h>

#include <QBuffer>
#include <QEventLoop>
#include <QImageWriter>
#include <QPainter>

namespace bv::app {
namespace {

// Draws a login code into a picture, encodes the picture in memory and checks that decoding the
// bytes gives the same text back. A result has two layers: the outer one carries an error, such as
// a file that cannot be read, and the inner one is empty when no code was found. Bytes that are no
// picture at all count as no code, not as an error. The search stops at the first size that yields
// a code, so blank pictures are used to see the full list of sizes.
const std::string code = login_qr("123 456 789", "abc123");

std::string encoded(const QImage& picture, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The buffer writes straight into bytes, so nothing has to be copied out of it afterwards.
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    EXPECT_TRUE(writer.write(picture)) << format << ": " << writer.errorString().toStdString();
    return bytes.toStdString();
}

// A grey picture as a GIF with a 256-grey palette.
std::string gif_of(const QImage& picture) {
    // One byte per pixel lets each scan line serve directly as a row of palette indices.
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(
        &out,
        [](GifFileType* file, const GifByteType* data, int size) {
            // giflib hands over its output in pieces, and UserData is the pointer to out given
            // above. Returning the full size reports the piece as written.
            static_cast<std::string*>(file->UserData)->append(reinterpret_cast<const char*>(data), std::size_t(size));
            return size;
        },
        &error);
    if (!gif) return {};
    GifColorType colours[256];
    // Entry i is the grey of brightness i, so a pixel's value is also its index.
    for (int i = 0; i < 256; ++i) colours[i] = {GifByteType(i), GifByteType(i), GifByteType(i)};
    ColorMapObject* map = GifMakeMapObject(256, colours);
    EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, grey.width(), grey.height(), 8, 0, map) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, grey.width(), grey.height(), false, nullptr) == GIF_OK;
    // Rows go out one at a time because QImage pads each to a multiple of four bytes: a row 641
    // pixels wide takes 644 bytes, and the last three are not pixels.
    for (int y = 0; ok && y < grey.height(); ++y)
        ok = EGifPutLine(gif, const_cast<GifPixelType*>(grey.constScanLine(y)), grey.width()) == GIF_OK;
    // giflib made its own copy of the map for the screen, so this one has to be freed here.
    GifFreeMapObject(map);
    // Closing writes the end of the GIF, so out is complete only after this call.
    EGifCloseFile(gif, &error);
    return ok ? out : std::string();
}

// The code drawn in the middle of a larger picture.
QImage framed(const QImage& qr, int width, int height, QColor ground = Qt::white) {
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(ground);
    QPainter painter(&picture);
    // Half of the spare room goes on each side: a code 200 wide in a picture 640 wide starts at
    // 220.
    painter.drawImage((width - qr.width()) / 2, (height - qr.height()) / 2, qr);
    return picture;
}

TEST(QrPicture, TheCodeIsReadFromEachFormat) {
    testing::qt_app();
    const QImage qr = qr_picture(code, 6);
    ASSERT_FALSE(qr.isNull());
    const QImage picture = framed(qr, 640, 480);
    std::vector<std::pair<std::string, std::string>> files = {
        {"png", encoded(picture, "png")},   {"jpeg", encoded(picture, "jpeg")}, {"bmp", encoded(picture, "bmp")},
        {"webp", encoded(picture, "webp")}, {"gif", gif_of(picture)},
    };
    for (const auto& [format, bytes] : files) {
        ASSERT_FALSE(bytes.empty()) << format;
        const auto found = decode_picture_now(bytes);
        // This checks the outer layer and can print its error; the line below compares the inner
        // one with the text.
        ASSERT_TRUE(found) << format << ": " << found.error();
        EXPECT_EQ(*found, code) << format;
    }
}

TEST(QrPicture, LightOnDarkIsReadThroughTheInvertedPicture) {
    testing::qt_app();
    QImage picture = framed(qr_picture(code, 6), 500, 500);
    // The ground is inverted together with the code, so the whole picture is light on dark.
    picture.invertPixels();
    const auto found = decode_picture_now(encoded(picture, "png"));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, code);
}

TEST(QrPicture, PicturesAreSearchedAtTheirSizes) {
    testing::qt_app();
    using S = std::vector<PictureSize>;
    const std::vector<std::pair<QSize, S>> cases = {
        {{4000, 3000}, {{1600, 1200}, {800, 600}}},
        {{1000, 700}, {{1000, 700}, {800, 560}}},
        {{600, 600}, {{600, 600}}},
    };
    for (const auto& [size, expected] : cases) {
        QImage blank(size, QImage::Format_RGB32);
        blank.fill(Qt::white);
        S tried;
        const auto found = decode_picture_now(encoded(blank, "png"), &tried);
        ASSERT_TRUE(found);
        // Decoding worked and found nothing, which is why every size was tried.
        EXPECT_EQ(*found, std::nullopt);
        EXPECT_EQ(tried, expected) << size.width() << "x" << size.height();
    }
    // A large photo of a code is found at the first size.
    S tried;
    const auto found = decode_picture_now(encoded(framed(qr_picture(code, 30), 4000, 3000), "png"), &tried);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, code);
    // One entry shows that 800 by 600 was not tried once the code had been found.
    EXPECT_EQ(tried, (S{{1600, 1200}}));
}

TEST(QrPicture, NoPictureGivesNothingAndAMissingFileAnError) {
    testing::qt_app();
    const auto found = decode_picture_now("not a picture");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::nullopt);
    const auto missing = read_picture_file("/nonexistent/picture.png");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("/nonexistent/picture.png"), std::string::npos);
}

TEST(QrPicture, DecodingInTheBackgroundAnswersOnTheCallersLoop) {
    testing::qt_app();
    std::optional<QrFound> outcome;
    QEventLoop loop;
    decode_picture(encoded(framed(qr_picture(code, 6), 800, 600), "jpeg"), [&](QrFound found) {
        outcome = std::move(found);
        loop.quit();
    });
    // The answer must not come before the loop runs, or its quit would be lost and exec would not
    // return.
    EXPECT_FALSE(outcome);
    loop.exec();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, code);
    // The three stars go through the optional outcome, the decoding result and the found code down
    // to the text.
    EXPECT_EQ(parse_login_qr(***outcome), (LoginCode{"123456789", "abc123"}));
}

TEST(QrPicture, ATextTooLongForACodeDrawsNothing) {
    // A QR code holds at most 2953 bytes, so 8000 cannot fit, and the result is a null image.
    EXPECT_TRUE(qr_picture(std::string(8000, 'x')).isNull());
}

}  // namespace
}  // namespace bv::app
