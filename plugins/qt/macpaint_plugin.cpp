// The Qt image plug-in for MacPaint: claims a device by its content through
// the module's probe, or by the names in macpaint.json, and makes the handler.
#include "macpaint_handler.h"

#include <QImageIOPlugin>

class MacPaintPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "macpaint.json")

  public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override {
        for (const char* key : {"macpaint", "mac", "pntg", "pnt"})
            if (format == key) return Capabilities(CanRead | CanWrite);
        if (!format.isEmpty() || !device || !device->isOpen()) return {};
        Capabilities can;
        if (device->isReadable() && macpaint_qt::Handler::canRead(device)) can |= CanRead;
        if (device->isWritable()) can |= CanWrite;
        return can;
    }

    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override {
        auto* handler = new macpaint_qt::Handler;
        handler->setDevice(device);
        handler->setFormat(format.isEmpty() ? QByteArray("macpaint") : format);
        return handler;
    }
};

#include "macpaint_plugin.moc"
