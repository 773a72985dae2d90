// The Qt plug-in's handler on any device content, without a GUI: the first
// byte picks whether the format is named and whether the device is a file-like
// buffer or a sequential one; the rest is the file. The sniff consumes nothing
// and is the module's probe of the first 516 bytes, and a read gives a
// 576 x 720 Mono picture or nothing.
#include "macpaint_handler.h"

#include <QBuffer>
#include <QImage>
#include <QLoggingCategory>

#include <cstdlib>
#include <cstring>

extern "C" {
FilterResult fltInfo(InfoRequest* request);
FilterResult fltLoad(LoadRequest* request);
FilterResult fltSave(SaveRequest* request);
}

namespace macpaint_qt {

const hostlib::Library* library(std::string&) {
    static const hostlib::Library linked(hostlib::FilterEntries{&fltInfo, &fltLoad, &fltSave});
    return &linked;
}

}  // namespace macpaint_qt

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

// A buffer that says it is sequential, as a pipe or a socket does.
class Sequential : public QBuffer {
  public:
    using QBuffer::QBuffer;
    bool isSequential() const override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("macpaint.imageformat.warning=false"));
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    QBuffer file_like(&bytes);
    Sequential sequential(&bytes);
    QBuffer& device = (flags & 4) ? sequential : file_like;
    check(device.open(QIODevice::ReadOnly));

    std::string error;
    const bool probed = macpaint_qt::library(error)->probe(data + 1, std::min<size_t>(size - 1, hostlib::kProbeBytes)) ==
                        macpaint::Reason::ok;
    macpaint_qt::Handler handler;
    handler.setDevice(&device);
    handler.setFormat((flags & 2) ? "macpaint" : "");
    check(macpaint_qt::Handler::canRead(&device) == probed);
    check(device.pos() == 0);
    // The module's own strict load of the same bytes: a picture it loads is
    // read as it is and not marked; any other picture the handler gives is
    // recovered and says so.
    const hostlib::Opened strict = macpaint_qt::library(error)->open(data + 1, size - 1, size - 1);
    QImage image;
    if (!handler.read(&image)) {
        check(image.isNull() && strict.reason != macpaint::Reason::ok);
        return 0;
    }
    check(image.width() == macpaint::kWidth && image.height() == macpaint::kRows &&
          image.format() == QImage::Format_Mono);
    const bool marked = !image.text(QStringLiteral("recovered")).isEmpty();
    check(marked == (strict.reason != macpaint::Reason::ok));
    if (!marked)
        for (int y = 0; y < macpaint::kRows; ++y)
            check(std::memcmp(image.constScanLine(y),
                              strict.bits.rows.data() + static_cast<size_t>(y) * macpaint::kRowBytes,
                              macpaint::kRowBytes) == 0);
    return 0;
}
