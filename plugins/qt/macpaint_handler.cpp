/*
 * Carries pictures between a Qt device and the host library that library() returns, which does the
 * decoding and encoding. read() takes a bounded block of bytes, has it opened and copies the rows
 * into a 1-bit QImage. write() turns a QImage into 8-bit samples, composes them on white and sends
 * the encoded file to the device in one call. The dither and name that setOption() stores are used
 * by write() alone, so options must be set before it. What the library refuses is logged under
 * lcMacPaint, while Qt itself gets a plain false.
 */
#include "macpaint_handler.h"

#include <QFileDevice>
#include <QFileInfo>
#include <QImage>
#include <QSize>
#include <QVariant>

#include <algorithm>
#include <cstring>

Q_LOGGING_CATEGORY(lcMacPaint, "macpaint.imageformat")

namespace macpaint_qt {

namespace {

using macpaint::Reason;

// The ways a save turns grey into black and white, by their mpconv names.
struct DitherName {
    // Lower case, because setOption() lowers the wanted name before it compares.
    const char* name;
    hostlib::Dither dither;
};
constexpr DitherName kDithers[] = {
    {"atkinson", hostlib::Dither::atkinson},
    {"floyd-steinberg", hostlib::Dither::floyd_steinberg},
    {"none", hostlib::Dither::none},
};

const hostlib::Library* library_or_warn() {
    // Used by read() and write(). canRead() calls library() directly, so a mere probe logs nothing
    // when the module is absent.
    std::string error;
    const hostlib::Library* l = library(error);
    if (!l) qCWarning(lcMacPaint, "%s", error.c_str());
    return l;
}

// Black and white, fully opaque: the only colours a 1-bit picture saved pixel
// for pixel may hold.
bool black_and_white(const QImage& image) {
    if (image.depth() != 1 || image.hasAlphaChannel()) return false;
    // White (255, 255, 255) and black (0, 0, 0) pass, while (128, 128, 128) is grey but fails the
    // last test. The order of the entries does not matter, since write() works from colours and
    // not from raw bits.
    for (QRgb c : image.colorTable())
        if (qAlpha(c) != 255 || qRed(c) != qGreen(c) || qGreen(c) != qBlue(c) || (qRed(c) != 0 && qRed(c) != 255))
            return false;
    return true;
}

}  // namespace

bool Handler::canRead(QIODevice* device) {
    if (!device || !device->isReadable()) return false;
    // A short device yields fewer bytes than asked for, so the probe is given the count that
    // really came.
    const QByteArray head = device->peek(static_cast<qint64>(hostlib::kProbeBytes));
    std::string error;
    const hostlib::Library* l = library(error);
    return l && l->probe(reinterpret_cast<const uint8_t*>(head.constData()), static_cast<size_t>(head.size())) ==
                    Reason::ok;
}

bool Handler::canRead() const {
    if (!canRead(device())) return false;
    const_cast<Handler*>(this)->setFormat("macpaint");
    return true;
}

bool Handler::read(QImage* image) {
    QIODevice* d = device();
    const hostlib::Library* l = library_or_warn();
    if (!d || !l) return false;
    // Taken before the read, as the picture may begin partway into the device and its size counts
    // from here.
    const qint64 start = d->pos();
    // The loader reads no further than kInputBufferBytes; the size tells a file
    // too short for its headers from one cut short later.
    const QByteArray bytes = d->read(macpaint::kInputBufferBytes);
    uint64_t file_size = static_cast<uint64_t>(std::max<qint64>(bytes.size(), 0));
    // With 60000 bytes in the device and a start of 100, the size is 59900. A sequential device
    // cannot tell its size, so one more than the bytes read says only that more follows.
    if (!d->isSequential()) file_size = std::max<uint64_t>(file_size, static_cast<uint64_t>(d->size() - start));
    else if (!d->atEnd()) ++file_size;
    const hostlib::Opened opened = l->open(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                           static_cast<size_t>(bytes.size()), file_size, hostlib::OpenOptions{true, true});
    // Each failure in this method returns before *image is assigned, so the caller's picture stays
    // as it was.
    if (!opened.picture()) {
        qCWarning(lcMacPaint, "%s", opened.words.c_str());
        return false;
    }
    QImage out(macpaint::kWidth, macpaint::kRows, QImage::Format_Mono);
    if (out.isNull()) return false;
    out.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});  // a set bit black
    // Copied row by row because QImage pads its scan lines to four bytes, while the library's rows
    // lie exactly kRowBytes apart.
    for (int y = 0; y < macpaint::kRows; ++y)
        std::memcpy(out.scanLine(y), opened.bits.rows.data() + static_cast<size_t>(y) * macpaint::kRowBytes,
                    macpaint::kRowBytes);
    if (opened.layout.macbinary) out.setText(QStringLiteral("name"), QString::fromStdString(opened.layout.name));
    if (opened.recovered) {
        // The host's convention for a damaged file: read it, and say so.
        out.setText(QStringLiteral("recovered"), QString::fromStdString(opened.how));
        qCWarning(lcMacPaint, "recovered: %s (%s)", opened.how.c_str(), opened.words.c_str());
    }
    *image = out;
    return true;
}

bool Handler::write(const QImage& image) {
    QIODevice* d = device();
    const hostlib::Library* l = library_or_warn();
    if (!d || !l || image.isNull()) return false;
    // The picture as 8-bit samples the host library takes: grey where it is
    // grey, RGB where it is not, with the alpha it has.
    QImage samples;
    // Must match the bytes per pixel of the format chosen below, since compose_on_white() sees
    // only a pointer, a stride and this count.
    int channels = 3;
    // Tested before grey, or a grey picture with transparency would lose its alpha in Grayscale8
    // and not be composed on white.
    if (image.hasAlphaChannel()) {
        samples = image.convertToFormat(QImage::Format_RGBA8888);
        channels = 4;
    } else if (image.allGray()) {  // isGrayscale() turns away 1-bit pictures
        samples = image.convertToFormat(QImage::Format_Grayscale8);
        channels = 1;
    } else {
        samples = image.convertToFormat(QImage::Format_RGB888);
    }
    if (samples.isNull()) return false;
    Image picture = hostlib::compose_on_white(samples.constBits(), samples.width(), samples.height(),
                                              static_cast<size_t>(samples.bytesPerLine()), channels);
    // Asked of the picture as given, because the samples are 8 bits deep or more and could not
    // pass.
    picture.bilevel = black_and_white(image);
    // A name from setOption() wins over the file's own, and a device that is no file leaves the
    // name empty.
    QString name = name_;
    if (name.isEmpty())
        if (auto* file = qobject_cast<QFileDevice*>(d)) name = QFileInfo(file->fileName()).fileName();
    const hostlib::Saved saved = l->save(picture, name.toStdU16String(), dither_);
    if (saved.reason != Reason::ok) {
        qCWarning(lcMacPaint, "%s", saved.words.c_str());
        return false;
    }
    const qint64 size = static_cast<qint64>(saved.file.size());
    // A partial write counts as a failure too, not just the -1 of an error.
    if (d->write(reinterpret_cast<const char*>(saved.file.data()), size) != size) {
        qCWarning(lcMacPaint, "%s", macpaint::words(Reason::write_failed));
        return false;
    }
    return true;
}

QVariant Handler::option(ImageOption option) const {
    switch (option) {
        // The page has one fixed size, so this is answered without reading the device.
        case Size: return QSize(macpaint::kWidth, macpaint::kRows);
        case ImageFormat: return QImage::Format_Mono;
        case SubType:
            for (const DitherName& d : kDithers)
                if (d.dither == dither_) return QByteArray(d.name);
            return {};
        case SupportedSubTypes: {
            QList<QByteArray> names;
            for (const DitherName& d : kDithers) names << QByteArray(d.name);
            return QVariant::fromValue(names);
        }
        default: return {};
    }
}

void Handler::setOption(ImageOption option, const QVariant& value) {
    if (option == SubType) {
        const QByteArray wanted = value.toByteArray().toLower();
        // An unknown name matches nothing and leaves the earlier dither in force.
        for (const DitherName& d : kDithers)
            if (wanted == d.name) dither_ = d.dither;
    } else if (option == Description) {
        // QImageWriter::setText("name", ...) arrives as "key: value" pairs.
        for (const QString& pair : value.toString().split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
            // Only the first colon splits, so "Name: a: b" stores "a: b". A pair with no colon
            // (-1) or an empty key (0) is passed over.
            const qsizetype colon = pair.indexOf(QLatin1Char(':'));
            if (colon > 0 && pair.left(colon).trimmed().compare(QLatin1String("name"), Qt::CaseInsensitive) == 0)
                name_ = pair.mid(colon + 1).trimmed();
        }
    }
}

bool Handler::supportsOption(ImageOption option) const {
    // Qt asks here before it uses an option, so one handled above but not listed here would have
    // no effect.
    return option == Size || option == ImageFormat || option == SubType || option == SupportedSubTypes ||
           option == Description;
}

}  // namespace macpaint_qt
