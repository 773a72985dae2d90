// The Qt image handler for MacPaint: a thin adapter that hands a device's bytes
// to the host library and its pictures back as QImages.
#pragma once

#include "macpaint_host.h"

#include <QImageIOHandler>
#include <QLoggingCategory>

#include <string>

Q_DECLARE_LOGGING_CATEGORY(lcMacPaint)

namespace macpaint_qt {

// The host library over the module, loaded once; null, with why in `error`,
// when the module cannot be loaded (locate.cpp, or a fuzzer's own).
const hostlib::Library* library(std::string& error);

class Handler : public QImageIOHandler {
  public:
    bool canRead() const override;
    // Reads the file as MacPaint, and what the module refuses as other readers
    // read it: the host chose this handler by content, suffix or name.
    bool read(QImage* image) override;
    bool write(const QImage& image) override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant& value) override;
    bool supportsOption(ImageOption option) const override;

    // Whether the device's next bytes are MacPaint's, as the module's probe
    // says; nothing is consumed.
    static bool canRead(QIODevice* device);

  private:
    hostlib::Dither dither_ = hostlib::Dither::atkinson;
    QString name_;  // the MacBinary name to store; the file's name when empty
};

}  // namespace macpaint_qt
