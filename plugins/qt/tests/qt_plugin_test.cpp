// The Qt 6 image plug-in as an application meets it: installed, the tree
// moved (tests/moved_prefix.sh), QT_PLUGIN_PATH at the moved plug-in folder,
// and nothing but QImageReader and QImageWriter. Files are chosen by suffix,
// by content alone and by a named format; real files read as netpbm's
// macptopbm reads them; damaged ones are recovered and say so; anything Qt
// holds is written as mpconv encodes the same picture.
#include "files.h"
#include "pictures.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The command goes through the shell, so callers wrap paths in quoted(). A non-zero status, such
// as the shell's for a program it cannot find, gives false.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// An unset variable gives an empty path, which SetUp() turns into a failure.
fs::path prefix() {
    const char* p = std::getenv("MACPAINT_PREFIX");
    return p ? fs::path(p) : fs::path();
}

// ---- What the plug-in says ---------------------------------------------------------

// Every message the plug-in's category logs.
std::mutex messages_mutex;
// Guarded by messages_mutex, since Qt calls a message handler on whichever thread logs. Filled by
// keep_messages() and emptied by logged().
std::vector<std::string> messages;

// The category may be null, so it is checked before a string is made of it. Messages of other
// categories are dropped without being printed.
void keep_messages(QtMsgType, const QMessageLogContext& context, const QString& text) {
    if (context.category && std::string(context.category) == "macpaint.imageformat") {
        std::lock_guard lock(messages_mutex);
        messages.push_back(text.toStdString());
    }
}

// Hands over what was logged since the last call and clears it, so a second call returns nothing.
// A test that needs the words twice must keep the string. Where it is streamed after an assertion
// it runs only if that assertion fails, so a passing one leaves the messages for the next check.
std::string logged() {
    std::lock_guard lock(messages_mutex);
    std::string all;
    for (const std::string& m : messages) all += m + "\n";
    messages.clear();
    return all;
}

// ---- Fixtures --------------------------------------------------------------------

Bytes cut(Bytes b, size_t size) {
    // Meant for sizes below the present one; a larger size would pad the bytes with zeros instead.
    b.resize(size);
    return b;
}

// Rows count from 0, so white_from(p, 431) keeps rows 0 to 430, which are 431 rows, and clears the
// rest. A zero bit is white.
Picture white_from(Picture p, int row) {
    std::fill(p.begin() + static_cast<long>(static_cast<size_t>(row) * kRowBytes), p.end(), uint8_t{0});
    return p;
}

// The standard fixes the sequence mt19937 gives for a seed, so a failing case sees the same noise
// on each run.
Bytes random_bytes(uint32_t seed, size_t size) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// A picture's pixels as the page's bits, from its colours: dark is black.
Picture bits_of(const QImage& image) {
    // A null image or one of another size gives an empty picture. That is unequal to any real
    // page, so the caller's comparison fails and no pixel outside the image is asked for.
    if (image.width() != kPictureWidth || image.height() != kPictureRows) return {};
    Picture p(kPictureBytes, 0);
    // The leftmost pixel is the highest bit: x = 10 falls in byte 1 of its row with the mask 0x80
    // >> 2, which is 0x20. Going through colours and not raw bits makes the result independent of
    // the image's format and colour table order.
    for (int y = 0; y < kPictureRows; ++y)
        for (int x = 0; x < kPictureWidth; ++x)
            if (qGray(image.pixel(x, y)) < 128) p[static_cast<size_t>(y) * kRowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
    return p;
}

// The inverse of bits_of(): the packed rows become scan lines unchanged, and the colour table
// makes a set bit black.
QImage image_of(const Picture& p) {
    QImage image(kPictureWidth, kPictureRows, QImage::Format_Mono);
    image.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    for (int y = 0; y < kPictureRows; ++y) std::memcpy(image.scanLine(y), row_of(p, y), kRowBytes);
    return image;
}

// Gives the independent reading that the plug-in's pixels are held against. An empty picture means
// macptopbm failed, which the caller must check before comparing. The output name is fixed, so a
// second call with the same folder overwrites the first result.
Picture netpbm_reads(const fs::path& mac, const TempDir& dir) {
    const fs::path pbm = dir.file("netpbm.pbm");
    if (!run("macptopbm " + quoted(mac) + " > " + quoted(pbm) + " 2>/dev/null")) return {};
    return from_pbm(read_file(pbm));
}

// Shared start of the tests. The fatal assertion in SetUp() keeps a test body from running without
// a prefix, where it might pass or fail on some other installed plug-in.
class QtPlugin : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(prefix().empty()) << "run through tests/moved_prefix.sh, which sets MACPAINT_PREFIX";
        // Drops what an earlier test left behind, so that each test judges only its own messages.
        logged();
    }
};

// ---- The plug-in Qt finds ------------------------------------------------------------

TEST_F(QtPlugin, IsTheMovedTreesWithItsNamesAndType) {
    const QList<QByteArray> read = QImageReader::supportedImageFormats();
    const QList<QByteArray> write = QImageWriter::supportedImageFormats();
    for (const char* key : {"macpaint", "mac", "pntg", "pnt"}) {
        EXPECT_TRUE(read.contains(key)) << key;
        EXPECT_TRUE(write.contains(key)) << key;
    }
    // The type is checked in both directions: that Qt lists it for reading, and that it leads back
    // to the plug-in's format.
    EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("image/x-macpaint"));
    EXPECT_TRUE(QImageReader::imageFormatsForMimeType("image/x-macpaint").contains("macpaint"));

    // The plug-in, the module and the kernel in this process are the moved tree's.
    TempDir dir;
    // The module is loaded on first use, so a real picture has to be read before the process's
    // mappings are worth looking at.
    write_file(dir.file("p.mac"), macpaint_file(drawn_picture(), false));
    ASSERT_FALSE(QImageReader(QString::fromStdString(dir.file("p.mac").string())).read().isNull()) << logged();
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::vector<std::string> from_prefix;
    while (std::getline(maps, line)) {
        // The slash after the prefix keeps a sibling folder from matching, as /tmp/tree2 would for
        // /tmp/tree. The path is the last field of a line, so the rest of the line from here is
        // the whole file path.
        const size_t at = line.find(prefix().string() + "/");
        if (at == std::string::npos) continue;
        const std::string file = fs::path(line.substr(at)).filename().string();
        // A library is usually mapped in several segments, one line for each, so repeated names
        // are left out.
        if (std::find(from_prefix.begin(), from_prefix.end(), file) == from_prefix.end()) from_prefix.push_back(file);
    }
    for (const char* file : {"libqmacpaint.so", "mac.so", "krn.so"})
        EXPECT_NE(std::find(from_prefix.begin(), from_prefix.end(), file), from_prefix.end())
            << file << " is not mapped from " << prefix();
}

// ---- Reading -------------------------------------------------------------------------

TEST_F(QtPlugin, ReadsEveryWayAHostChoosesIt) {
    const Picture drawn = drawn_picture();
    // The same drawing in both wrappings. Only the MacBinary one can carry a name, so the plain
    // cases below expect an empty one.
    const Bytes plain = macpaint_file(drawn, false), macbinary = macpaint_file(drawn, true, 3);
    struct Case {
        const char* how;
        const char* file_name;
        const char* format;  // named by the application, or "" for Qt to choose
        // Points at one of the two local files above, which outlive the table.
        const Bytes* bytes;
        const char* name;    // the MacBinary name
    };
    const Case cases[] = {
        {"by suffix .mac", "picture.mac", "", &plain, ""},
        {"by suffix .MAC", "PICTURE.MAC", "", &macbinary, "test"},
        {"by suffix .pntg", "picture.pntg", "", &macbinary, "test"},
        {"by suffix .pnt", "picture.pnt", "", &plain, ""},
        {"by content, no suffix", "picture", "", &plain, ""},
        {"by content, MacBinary, no suffix", "picture", "", &macbinary, "test"},
        {"by content, a suffix no plug-in has", "picture.data", "", &macbinary, "test"},
        {"the format named", "picture.bin", "macpaint", &plain, ""},
        {"the format named by another key", "picture", "pntg", &macbinary, "test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        write_file(dir.file(c.file_name), *c.bytes);
        QImageReader reader(QString::fromStdString(dir.file(c.file_name).string()), c.format);
        // The content and the size are asked for before the read on purpose: neither may use up
        // bytes, or the read that follows would start in the wrong place.
        EXPECT_TRUE(reader.canRead());
        EXPECT_EQ(reader.size(), QSize(576, 720));
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString() << "; " << logged();
        EXPECT_EQ(image.format(), QImage::Format_Mono);
        EXPECT_TRUE(bits_of(image) == drawn) << "have the plug-in's pixels, want the picture";
        EXPECT_EQ(image.text("recovered").toStdString(), "");
        EXPECT_EQ(image.text("name").toStdString(), c.name);
        // Last in the loop, because it also empties the log for the next case.
        EXPECT_EQ(logged(), "") << "a picture that loads whole is read without a word";
    }
    // A device that is not a file, by content alone.
    QByteArray bytes(reinterpret_cast<const char*>(macbinary.data()), static_cast<qsizetype>(macbinary.size()));
    // A buffer has no file name and therefore no suffix, which leaves the content as the only way
    // to choose the handler.
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    QImageReader reader(&buffer);
    EXPECT_EQ(reader.format().toStdString(), "macpaint");
    EXPECT_TRUE(bits_of(reader.read()) == drawn);
}

TEST_F(QtPlugin, CorpusReadsAsNetpbmReadsIt) {
    const fs::path corpus = corpus_directory();
    if (corpus.empty()) GTEST_SKIP() << "no MacPaint corpus beside the project (../shared/corpus): skipped";
    // The two files whose runs cross row ends, which the module refuses.
    const std::vector<std::string> recovered = {"macpaint_png__DonHo_4.mac", "macpaint_png__pixarpict.mac"};
    // Counted so that an empty folder, where the loop would check nothing, fails at the end of the
    // test.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        const std::string name = entry.path().filename().string();
        // Its samples, not its notes nor what a program run there may leave for a moment.
        if (entry.path().extension() == ".md" || name[0] == '.') continue;
        SCOPED_TRACE(name);
        ++files;
        TempDir dir;
        const Picture want = netpbm_reads(entry.path(), dir);
        ASSERT_FALSE(want.empty()) << "macptopbm refuses it";
        // Used as the expected value both for the image's text and for the log, so a sound file
        // that claims recovery fails just as a damaged one that stays silent does.
        const bool damaged = std::find(recovered.begin(), recovered.end(), name) != recovered.end();
        // By its own name, and by content alone as a copy without a suffix.
        fs::copy_file(entry.path(), dir.file("copy"));
        for (const fs::path& path : {entry.path(), dir.file("copy")}) {
            const QImage image = QImageReader(QString::fromStdString(path.string())).read();
            ASSERT_FALSE(image.isNull()) << logged();
            EXPECT_TRUE(bits_of(image) == want) << "have the plug-in's pixels, want macptopbm's";
            EXPECT_EQ(image.text("recovered").toStdString(),
                      damaged ? "its rows run across row ends, read as one stream" : "");
            // Drained once for each path, so the words from the first reading cannot satisfy the
            // check on the second.
            const std::string words = logged();
            EXPECT_EQ(words.find("recovered: its rows run across row ends") != std::string::npos, damaged) << words;
        }
    }
    EXPECT_GE(files, 2);
}

TEST_F(QtPlugin, DamagedFilesAreRecoveredAndSaySo) {
    const Picture drawn = drawn_picture();
    const Bytes plain = macpaint_file(drawn, false);
    Bytes garbage_version = plain;
    // Without a MacBinary header the version field stands at the very start of the file, so
    // changing byte 1 spoils the version and leaves the picture data whole.
    garbage_version[1] = 0x42;
    struct Case {
        const char* name;
        Bytes bytes;
        const char* format;
        std::string recovered;
        Picture want;
    };
    // Each case pairs one kind of damage with the words and pixels it must give. The cut leaves
    // one byte of row 431, counted from 0, so 431 rows are whole, the message says "after row 431"
    // and white starts at index 431. The spoiled version needs the format named, because content
    // alone would not select the plug-in.
    const Case cases[] = {
        {"runs across rows", file_with_rows(false, 2, stream_rows(drawn, 100)), "",
         "its rows run across row ends, read as one stream", drawn},
        {"cut short in row 431", cut(plain, row_offset(drawn, false, 431) + 1), "",
         "it ends after row 431; the rest is white", white_from(drawn, 431)},
        {"a version that is not MacPaint's, the format named", garbage_version, "macpaint",
         "its version field is not MacPaint's, ignored", drawn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file("damaged.mac"), c.bytes);
        const QImage image = QImageReader(QString::fromStdString(dir.file("damaged.mac").string()), c.format).read();
        ASSERT_FALSE(image.isNull()) << logged();
        EXPECT_EQ(image.text("recovered").toStdString(), c.recovered);
        EXPECT_TRUE(bits_of(image) == c.want) << "have the recovered pixels, want the picture";
        // The log line also holds the module's own words in brackets, so only its beginning is
        // looked for.
        EXPECT_NE(logged().find("recovered: " + c.recovered), std::string::npos);
    }
}

TEST_F(QtPlugin, WhatIsNotMacPaintFailsInWords) {
    const Picture drawn = drawn_picture();
    Bytes garbage_version = macpaint_file(drawn, false);
    garbage_version[1] = 0x42;
    TempDir dir;
    // Qt writes the PNG itself, which gives a valid file of another format whose pixels are known
    // for the checks at the end.
    ASSERT_TRUE(image_of(drawn).save(QString::fromStdString(dir.file("page.png").string()), "png"));
    const Bytes png = read_file(dir.file("page.png"));
    struct Case {
        const char* name;
        const char* file_name;
        const char* format;
        Bytes bytes;
        QImageReader::ImageReaderError error;
        // Separates the two ways to fail. With "" the plug-in was never asked to read and must
        // have stayed silent; with words, its read() ran and had to log the reason.
        const char* words;  // what the plug-in logs; "" for nothing
    };
    // Qt asks the plug-in's sniff, as strict as the module's probe, before it
    // reads a file its suffix names; only a named format goes straight to read.
    const Case cases[] = {
        {"text named .mac", "notes.mac", "", Bytes(3000, 'a'), QImageReader::UnsupportedFormatError, ""},
        {"random bytes named .pntg", "noise.pntg", "", random_bytes(7, 20000), QImageReader::UnsupportedFormatError, ""},
        {"random bytes, no suffix", "noise", "", random_bytes(8, 20000), QImageReader::UnsupportedFormatError, ""},
        {"a version that is not MacPaint's, no suffix", "odd", "", garbage_version,
         QImageReader::UnsupportedFormatError, ""},
        {"600 zero bytes, no suffix", "zeros", "", Bytes(600, 0), QImageReader::UnsupportedFormatError, ""},
        {"text, the format named", "notes", "macpaint", Bytes(3000, 'a'), QImageReader::InvalidDataError,
         "not a MacPaint file"},
        {"empty, the format named", "empty", "pnt", {}, QImageReader::InvalidDataError,
         "the file is too short to be a MacPaint picture"},
        {"the headers alone named .mac", "headers.mac", "", cut(macpaint_file(drawn, true), 640),
         QImageReader::InvalidDataError, "the file ends before its picture does; decoding stopped at row 0 of 720"},
        {"a PNG, the format named", "page.png", "macpaint", png, QImageReader::InvalidDataError, "not a MacPaint file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, apart from the outer one that holds the PNG used again after
        // the loop.
        TempDir in;
        write_file(in.file(c.file_name), c.bytes);
        // An empty format lets Qt choose by suffix and content, while a named one goes to that
        // handler directly.
        QImageReader reader(QString::fromStdString(in.file(c.file_name).string()), c.format);
        const QImage image = reader.read();
        EXPECT_TRUE(image.isNull());
        // Qt 6.4 gives a handler no way to word its error: QImageReader says
        // "Unable to read image data" and the plug-in logs why.
        EXPECT_EQ(reader.error(), c.error) << reader.errorString().toStdString();
        const std::string words = logged();
        // Looks at the first character, so an empty string takes the other branch, where silence
        // is checked.
        if (*c.words) {
            EXPECT_NE(words.find(c.words), std::string::npos) << words;
        } else {
            EXPECT_EQ(words, "");
        }
    }
    // A PNG named .mac, or with no suffix, stays Qt's own.
    for (const char* name : {"page.mac", "page"}) {
        // Even with the suffix .mac the plug-in's probe must turn the content down, so that Qt
        // goes on to its own PNG handler.
        write_file(dir.file(name), png);
        QImageReader reader(QString::fromStdString(dir.file(name).string()));
        EXPECT_EQ(reader.format().toStdString(), "png") << name;
        EXPECT_TRUE(bits_of(reader.read()) == drawn) << name;
    }
}

// ---- Writing -------------------------------------------------------------------------

QImage ramp(int width, int height, QImage::Format format, bool alpha) {
    // Drawn in ARGB32 and converted only at the end, so each format starts from the same colours.
    // Red grows across and green grows down: at width 300, x = 150 gives 150 * 255 / 300 = 127.
    // Blue and alpha wrap at 256, so with alpha the point (100, 100) has (100 + 200) % 256 = 44;
    // without it the picture is opaque.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba((x * 255) / width, (y * 255) / height, (x * y) % 256,
                                       alpha ? (x + 2 * y) % 256 : 255));
    return image.convertToFormat(format);
}

TEST_F(QtPlugin, WritesAnyPictureAsMpconvEncodesIt) {
    // A saved file depends on the time it is saved. With the time fixed here, and inherited by the
    // mpconv process that run() starts, two files made at different moments can be equal byte for
    // byte.
    ScopedEnvironment fixed_time("SOURCE_DATE_EPOCH", kFixedSaveTime);
    const fs::path mpconv = prefix() / "bin" / "mpconv";
    QImage indexed = ramp(90, 70, QImage::Format_ARGB32, true).convertToFormat(QImage::Format_Indexed8);
    struct Case {
        const char* name;
        QImage image;
        const char* dither;  // the writer's subtype and mpconv's --dither, or "" for neither
        Picture exact;       // the page it must be, pixel for pixel, when known
    };
    // Together these reach each way write() prepares its samples: with alpha, grey and RGB. They
    // also cover pictures larger and smaller than the page, and 1-bit pictures that fit it or not.
    // Only the one that fits has a known page in advance; the others are judged by mpconv's file
    // alone.
    const Case cases[] = {
        {"the page in black and white", image_of(drawn_picture()), "", drawn_picture()},
        {"RGB32 with alpha", ramp(300, 200, QImage::Format_ARGB32, true), "", {}},
        {"premultiplied alpha, Floyd-Steinberg", ramp(700, 300, QImage::Format_ARGB32_Premultiplied, true),
         "floyd-steinberg", {}},
        {"grey, larger than the page", ramp(1000, 1200, QImage::Format_Grayscale8, false), "", {}},
        {"colour, no dithering", ramp(64, 48, QImage::Format_RGB888, false), "none", {}},
        {"indexed with transparency", indexed, "atkinson", {}},
        {"black and white, not the page's size", image_of(noise_picture(2)).copy(0, 0, 200, 100), "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Two folders let both files be called picture.mac. The file's name is stored inside it,
        // so different names would make the bytes differ.
        fs::create_directory(dir.file("qt"));
        fs::create_directory(dir.file("mpconv"));
        const fs::path ours = dir.file("qt") / "picture.mac", theirs = dir.file("mpconv") / "picture.mac";
        QImageWriter writer(QString::fromStdString(ours.string()));
        // When no dither is given neither side is told one, so the comparison also shows that the
        // two defaults agree.
        if (*c.dither) writer.setSubType(c.dither);
        ASSERT_TRUE(writer.write(c.image)) << writer.errorString().toStdString() << "; " << logged();
        // mpconv reads the same picture from a PNG, which holds every sample exactly.
        ASSERT_TRUE(c.image.save(QString::fromStdString(dir.file("picture.png").string()), "png"));
        ASSERT_TRUE(run(quoted(mpconv) + " encode -q " + (*c.dither ? std::string("--dither ") + c.dither + " " : "") +
                        quoted(dir.file("picture.png")) + " -o " + quoted(theirs)));
        // The whole file is compared and not just its pixels, so the headers, the stored name and
        // the packing must agree as well.
        EXPECT_TRUE(read_file(ours) == read_file(theirs)) << "have the plug-in's file, want mpconv's";
        const QImage back = QImageReader(QString::fromStdString(ours.string())).read();
        ASSERT_FALSE(back.isNull());
        EXPECT_EQ(back.size(), QSize(576, 720));
        EXPECT_EQ(back.text("name").toStdString(), "picture.mac") << "the file's name is stored";
        // An empty picture stands for a page not known in advance.
        if (!c.exact.empty()) {
            EXPECT_TRUE(bits_of(back) == c.exact) << "saved pixel for pixel";
        }
    }
}

TEST_F(QtPlugin, WriterOptions) {
    ScopedEnvironment fixed_time("SOURCE_DATE_EPOCH", kFixedSaveTime);
    TempDir dir;
    const QImage image = ramp(120, 80, QImage::Format_RGB32, false);
    QImageWriter writer(QString::fromStdString(dir.file("a.mac").string()));
    // The order is part of the check: option() lists the names in the order of the plug-in's own
    // table.
    EXPECT_EQ(writer.supportedSubTypes(), (QList<QByteArray>{"atkinson", "floyd-steinberg", "none"}));
    // Reaches the handler through the Description option and must win over the file's name, a.mac.
    writer.setText("name", "Christie Brinkley");
    ASSERT_TRUE(writer.write(image)) << logged();
    const QImage back = QImageReader(QString::fromStdString(dir.file("a.mac").string())).read();
    EXPECT_EQ(back.text("name").toStdString(), "Christie Brinkley");
    // Into a buffer, which has no file name: the name stored is empty.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
    QImageWriter to_buffer(&buffer, "macpaint");
    ASSERT_TRUE(to_buffer.write(image)) << logged();
    // More than the 128 bytes of a MacBinary header and the 512 of a MacPaint header, so picture
    // data follows them. Being fatal, it also keeps the index below within the array.
    ASSERT_GT(bytes.size(), 640);
    // Byte 1 of a MacBinary header is the length of the name.
    EXPECT_EQ(bytes[1], 0) << "no name";
    // A device that cannot be written is a failure, in words.
    QByteArray none;
    QBuffer read_only(&none);
    ASSERT_TRUE(read_only.open(QIODevice::ReadOnly));
    // The format is named, so the handler is not chosen by content and the device's mode is all
    // that stands in the way.
    QImageWriter refused(&read_only, "macpaint");
    EXPECT_FALSE(refused.write(image));
}

}  // namespace

int main(int argc, char** argv) {
    // Installed before the application object is made, so that messages are kept from the very
    // start.
    qInstallMessageHandler(keep_messages);
    // Lives until main() returns, so Qt has its application object for as long as the tests look
    // for plug-ins.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
