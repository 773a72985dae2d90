// The host library's fitting and tones, as mpconv and the page save through it:
// where each fit puts a picture on the page, non-square pixels made square,
// the resampling and the stretch of grey levels, the warning for a picture
// that came out one colour, and RGBA composed onto either background.
#include "fit.h"
#include "host_library.h"
#include "macpaint_host.h"
#include "module.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using hostlib::Fit;
using hostlib::Warning;
using macpaint::Reason;

// Makes an image of one level throughout, with no padding between rows. The cast comes first so
// that the product is worked out in size_t, not int.
Image filled(int width, int height, uint8_t level, int channels = 1) {
    Image image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.pixels.assign(static_cast<size_t>(width) * height * channels, level);
    return image;
}

// A horizontal ramp from `from` (left) to `to` (right).
Image ramp(int width, int height, int from, int to) {
    // Dividing by width - 1 makes the last column exactly `to`; max(1, ...) keeps a one-column
    // ramp from dividing by zero and gives it `from`. In a 200-wide ramp from 0 to 29, column 100
    // is 2900 / 199 = 14.
    Image image = filled(width, height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.pixels[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>(from + (to - from) * x / std::max(1, width - 1));
    return image;
}

// The saved file's page, loaded back through the module.
Picture page_of(const hostlib::Saved& saved) {
    // EXPECT and not ASSERT, since gtest's fatal checks need a function that returns void.
    EXPECT_EQ(saved.reason, Reason::ok) << saved.words;
    const hostlib::Opened back = library().open(saved.file.data(), saved.file.size(), saved.file.size());
    EXPECT_EQ(back.reason, Reason::ok) << back.words;
    return back.bits.rows;
}

// The leftmost pixel of a byte is its high bit, and a set bit is black: x = 10 is mask 0x20 of the
// row's byte 1.
bool black_at(const Picture& p, int x, int y) { return p[static_cast<size_t>(y) * kRowBytes + x / 8] & (0x80 >> (x % 8)); }

// Counting set bits counts pixels exactly, because a row of 576 pixels fills its bytes and leaves
// no spare bits.
size_t black_pixels(const Picture& p) {
    size_t n = 0;
    for (uint8_t b : p) n += static_cast<size_t>(__builtin_popcount(b));
    return n;
}

// Edges are inclusive. The starting values are an inside-out box, so the first black pixel found
// sets all four sides, and a page without black keeps right and bottom at -1.
struct Box {
    int left = kPictureWidth, top = kPictureRows, right = -1, bottom = -1;
    bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "(" << b.left << "," << b.top << ")-(" << b.right << "," << b.bottom << ")";
}

// Gives the extent of the black pixels and says nothing of holes inside it, which is why the fit
// test counts the pixels too.
Box black_box(const Picture& p) {
    Box b;
    for (int y = 0; y < kPictureRows; ++y)
        for (int x = 0; x < kPictureWidth; ++x)
            if (black_at(p, x, y)) {
                b.left = std::min(b.left, x), b.right = std::max(b.right, x);
                b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
            }
    return b;
}

// ---- Where each fit puts a picture ----------------------------------------------------

struct FitCase {
    const char* name;
    int width, height;
    // As the cases show, shrink makes large pictures smaller but leaves small ones their size,
    // page scales either way until a side meets the page, and none keeps the size and crops what
    // sticks out.
    Fit fit;
    // Pixels per unit of length across and down; 0 in both stands for no known density and is
    // treated as square. At 204 by 98 a pixel is about twice as tall as wide, so 100 rows become
    // 100 * 204 / 98 = 208.
    double density_x, density_y;
    bool bilevel;
    Box want;  // the black picture's box on the page
};

// PrintToStringParamName builds the test's name from this output, so case names must be unique and
// hold just letters, digits and underscores.
std::ostream& operator<<(std::ostream& os, const FitCase& c) { return os << c.name; }

class Fits : public testing::TestWithParam<FitCase> {};

TEST_P(Fits, PutABlackPictureWhereItsBoxSays) {
    const FitCase& c = GetParam();
    // Solid black comes out solid black under dithering, so the box on the page shows the
    // placement alone.
    Image image = filled(c.width, c.height, 0);
    image.bilevel = c.bilevel;
    image.density_x = c.density_x;
    image.density_y = c.density_y;
    const Picture page = page_of(library().save(image, u"fit", hostlib::SaveOptions{hostlib::Dither::atkinson, c.fit}));
    const Box have = black_box(page);
    EXPECT_EQ(have, c.want) << "have " << have << ", want " << c.want;
    // Edges are inclusive, hence the + 1: 160 to 415 is 256 pixels. The black pixels all lie
    // within the box, so a count equal to its area means there is no white among them.
    const size_t area = static_cast<size_t>(have.right - have.left + 1) * (have.bottom - have.top + 1);
    EXPECT_EQ(black_pixels(page), area) << "solid black inside the box, white around it";
}

// Pictures are centred: a 256-pixel square starts at (576 - 256) / 2 = 160 and (720 - 256) / 2 =
// 232. Sizes round to the nearest pixel: 7 by 3 on the page is 246.86 rows, so 247, from 236 to
// 482. Squaring and scaling round once, together: the fax picture on the page is 208.16 * 2.88 =
// 599.5 rows, so 600, where rounding to 208 first would give 599.
INSTANTIATE_TEST_SUITE_P(
    HostLibraryFit, Fits,
    testing::Values(
        FitCase{"small_shrink_stays_its_size", 256, 256, Fit::shrink, 0, 0, false, {160, 232, 415, 487}},
        FitCase{"small_page_fills_the_width", 256, 256, Fit::page, 0, 0, false, {0, 72, 575, 647}},
        FitCase{"small_none_stays_its_size", 256, 256, Fit::none, 0, 0, false, {160, 232, 415, 487}},
        FitCase{"large_shrink_fits_the_width", 1000, 1000, Fit::shrink, 0, 0, false, {0, 72, 575, 647}},
        FitCase{"large_page_fits_the_width", 1000, 1000, Fit::page, 0, 0, false, {0, 72, 575, 647}},
        FitCase{"large_none_is_cropped_to_the_page", 1000, 1000, Fit::none, 0, 0, false, {0, 0, 575, 719}},
        FitCase{"wide_page_fills_the_width", 100, 50, Fit::page, 0, 0, false, {0, 216, 575, 503}},
        FitCase{"wide_none_is_cropped_at_the_sides", 1200, 300, Fit::none, 0, 0, false, {0, 210, 575, 509}},
        FitCase{"tall_page_fills_the_height", 300, 1000, Fit::page, 0, 0, false, {180, 0, 395, 719}},
        FitCase{"odd_page_rounds_its_height", 7, 3, Fit::page, 0, 0, false, {0, 236, 575, 482}},
        FitCase{"one_pixel_page_fills_the_width", 1, 1, Fit::page, 0, 0, false, {0, 72, 575, 647}},
        FitCase{"black_and_white_page_fills_it", 288, 360, Fit::page, 0, 0, true, {0, 0, 575, 719}},
        FitCase{"fax_pixels_doubled_down", 200, 100, Fit::shrink, 204, 98, false, {188, 256, 387, 463}},
        FitCase{"tall_pixels_doubled_across", 100, 100, Fit::shrink, 100, 200, false, {188, 310, 387, 409}},
        FitCase{"fax_pixels_then_the_page", 200, 100, Fit::page, 204, 98, false, {0, 60, 575, 659}},
        FitCase{"fax_pixels_of_a_large_picture_then_shrunk", 1728, 1100, Fit::shrink, 204, 98, false,
                {16, 0, 558, 719}},
        FitCase{"none_keeps_fax_pixels_as_they_are", 200, 100, Fit::none, 204, 98, false, {188, 310, 387, 409}},
        FitCase{"equal_densities_are_square", 200, 100, Fit::shrink, 300, 300, false, {188, 310, 387, 409}}),
    testing::PrintToStringParamName());

// A black-and-white picture enlarged is its own pixels repeated, and a
// page-sized one goes to the module row for row.
TEST(HostLibraryFit, ABlackAndWhitePictureEnlargedRepeatsItsPixels) {
    struct Case {
        int width, height, factor;
    };
    // Each size times its factor is exactly 576 by 720, so the picture covers the page with no
    // margin to allow for.
    for (const Case& c : {Case{288, 360, 2}, Case{144, 180, 4}, Case{192, 240, 3}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Image image = filled(c.width, c.height, 255);
        image.bilevel = true;
        // Blackens two pixels of any five neighbours in a row and shifts the pattern from row to
        // row, so a blended edge, a lost row or a wrong offset would show.
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                if ((x * 7 + y * 3) % 5 < 2) image.pixels[static_cast<size_t>(y) * c.width + x] = 0;
        const hostlib::Saved saved = library().save(image, u"repeated", hostlib::SaveOptions{hostlib::Dither::atkinson, Fit::page});
        // Tells that the rows went to the module as they were, without the grey path and its
        // dithering.
        EXPECT_TRUE(saved.direct_rows);
        const Picture page = page_of(saved);
        // Integer division leads from a page pixel back to its source: at factor 2, page pixel (5,
        // 3) comes from (2, 1). The ASSERT stops at the first mismatch, as a shifted page could
        // otherwise report hundreds of thousands.
        for (int y = 0; y < kPictureRows; ++y)
            for (int x = 0; x < kPictureWidth; ++x)
                ASSERT_EQ(black_at(page, x, y), image.pixels[static_cast<size_t>(y / c.factor) * c.width + x / c.factor] == 0)
                    << x << "," << y;
    }
}

// ---- Resampling and the stretch of grey levels ----------------------------------------

TEST(HostLibraryFit, ResamplingAveragesWhereItShrinksAndBlendsWhereItGrows) {
    struct Case {
        const char* name;
        std::vector<uint8_t> grey;
        int width, height, to_width, to_height;
        std::vector<uint8_t> want;
    };
    // The growing cases fix where samples sit: pixel centres are lined up, not the outer edges.
    // Going from two pixels to four, the new centres fall at -0.25, 0.25, 0.75 and 1.25 of the old
    // ones. The outer two are held to the end pixels, so {0, 200} gives 0, 50, 150, 200.
    const Case cases[] = {
        {"halved: pairs averaged", {0, 100, 200, 250}, 4, 1, 2, 1, {50, 225}},
        {"a third: triples averaged", {0, 30, 60, 90, 120, 150}, 6, 1, 2, 1, {30, 120}},
        {"two to three: blended", {0, 90}, 2, 1, 3, 1, {0, 45, 90}},
        {"halved down", {0, 200, 100, 50}, 1, 4, 1, 2, {100, 75}},
        {"doubled: edges kept, blends between", {0, 200}, 2, 1, 4, 1, {0, 50, 150, 200}},
        {"doubled down", {40, 80}, 1, 2, 1, 4, {40, 50, 70, 80}},
        {"the same size: as it was", {7, 8, 9, 10}, 2, 2, 2, 2, {7, 8, 9, 10}},
        {"one pixel to many: the same", {123}, 1, 1, 3, 2, {123, 123, 123, 123, 123, 123}},
        {"both ways at once", {0, 100, 200, 100}, 4, 1, 2, 3, {50, 150, 50, 150, 50, 150}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> have = hostlib::resample_grey(c.grey, c.width, c.height, c.to_width, c.to_height);
        EXPECT_EQ(have, c.want) << c.name;
    }
}

// A resampler whose weights don't add up to one would lighten or darken the picture, and one that
// is off by a fraction of a pixel would move the mean.
TEST(HostLibraryFit, ResamplingKeepsTheMeanOfARamp) {
    const Image r = ramp(300, 40, 0, 255);
    double mean = 0;
    for (uint8_t v : r.pixels) mean += v;
    mean /= static_cast<double>(r.pixels.size());
    // The widths include a strong reduction, an exact half, one pixel to either side of the
    // original 300, and growth to more than three times.
    for (int to : {37, 150, 299, 301, 576, 1111}) {
        const std::vector<uint8_t> have = hostlib::resample_grey(r.pixels, 300, 40, to, 40);
        double m = 0;
        for (uint8_t v : have) m += v;
        m /= static_cast<double>(have.size());
        // One level of slack leaves room for rounding to whole levels.
        EXPECT_NEAR(m, mean, 1.0) << "to " << to;
        // Looks at the first row of the result; the rows of the source are identical.
        EXPECT_TRUE(std::is_sorted(have.begin(), have.begin() + to)) << "to " << to << ": a ramp stays a ramp";
    }
}

TEST(HostLibraryFit, NormalizingStretchesToTheFullRange) {
    struct Case {
        const char* name;
        std::vector<uint8_t> grey;  // repeated `times`
        // Repetition gives each level a real share of the pixels. Once over, a level would be a
        // single pixel, too few to test how rare ones are left out.
        int times;
        std::vector<uint8_t> want;  // one repetition's result
    };
    // The stretch is linear between the ends: with 10 and 40 as ends, 20 becomes (20 - 10) * 255 /
    // 30 = 85. A picture of one level has no range to stretch and is left alone.
    const Case cases[] = {
        {"dark levels to both ends", {10, 20, 30, 40}, 100, {0, 85, 170, 255}},
        {"light levels to both ends", {200, 255}, 100, {0, 255}},
        {"one level stays", {90}, 500, {90}},
        {"black and white stay", {0, 255, 128}, 100, {0, 255, 128}},
        // One white dot in 1000 among dark levels: the stretch ignores it.
        {"a stray white dot ignored", [] {
             // 500 pixels at 30 and 499 at 10, then the dot. One pixel in 1000 is under the 0.5%
             // cut, so the ends are 10 and 30 and the dot is held at 255.
             std::vector<uint8_t> g(999, 10);
             for (size_t i = 0; i < g.size(); i += 2) g[i] = 30;
             g.push_back(255);
             return g;
         }(), 1, [] {
             std::vector<uint8_t> g(999, 0);
             for (size_t i = 0; i < g.size(); i += 2) g[i] = 255;
             g.push_back(255);
             return g;
         }()},
        // Too few to count as the 0.5%: the extremes then.
        {"a lone dark pixel among light", [] {
             // With the one dark pixel left out, both ends would be 240 and there would be nothing
             // to stretch. Taking the extremes, 200 and 240, sends them to 0 and 255.
             std::vector<uint8_t> g(1000, 240);
             g[500] = 200;
             return g;
         }(), 1, [] {
             std::vector<uint8_t> g(1000, 255);
             g[500] = 0;
             return g;
         }()},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> grey, want;
        for (int i = 0; i < c.times; ++i) {
            grey.insert(grey.end(), c.grey.begin(), c.grey.end());
            want.insert(want.end(), c.want.begin(), c.want.end());
        }
        // Works in place, so the expected levels are built alongside in a vector of their own.
        hostlib::normalize_grey(grey);
        EXPECT_EQ(grey, want) << c.name;
    }
}

// ---- A picture that came out one colour --------------------------------------------------

struct WarningCase {
    const char* name;
    Image image;
    hostlib::SaveOptions options;
    Warning want;
};

// Sets the flag alone, with no alpha in the pixels: it stands for a picture already composed onto
// its background.
Image with_alpha_varying(Image image) {
    image.alpha_varies = true;
    return image;
}

TEST(HostLibrarySave, APictureThatCameOutOneColourIsWarnedOf) {
    // Page size and bilevel together, so that the warning is also tested on the path that skips
    // fitting and dithering.
    Image page_white = filled(576, 720, 255);
    page_white.bilevel = true;
    // A warning means that detail was lost. A picture of one level with no varying alpha had none
    // to lose, so it is blank without a warning. Alpha that varies shows there were shapes, so the
    // same flat levels then warn. The threshold case turns wholly black because its levels stop at
    // 120, below middle grey.
    const WarningCase cases[] = {
        {"white art on a transparent background", with_alpha_varying(filled(300, 200, 255)), {}, Warning::transparency_white},
        {"black art composed onto black", with_alpha_varying(filled(300, 200, 0)), {}, Warning::transparency_black},
        {"a page-sized one, row for row", with_alpha_varying(page_white), {}, Warning::transparency_white},
        {"a dark ramp", ramp(200, 40, 0, 29), {}, Warning::too_dark},
        {"a dark ramp filling the page", ramp(200, 40, 0, 29), {hostlib::Dither::atkinson, Fit::page}, Warning::too_dark},
        {"a light ramp", ramp(200, 40, 225, 255), {}, Warning::too_light},
        {"a light colour ramp, as grey", [] {
             Image colour = filled(64, 16, 0, 3);
             for (size_t i = 0; i < colour.pixels.size(); i += 3) {
                 // Only green varies, from 240 to 255, while red and blue stay full, so the
                 // picture has colour but is nearly white as grey.
                 colour.pixels[i] = 255, colour.pixels[i + 1] = static_cast<uint8_t>(240 + i % 16), colour.pixels[i + 2] = 255;
             }
             return colour;
         }(), {}, Warning::too_light},
        {"a threshold of a ramp below middle grey", ramp(100, 10, 20, 120), {hostlib::Dither::none}, Warning::too_dark},
        {"the dark ramp normalized", ramp(200, 40, 0, 29), {hostlib::Dither::atkinson, Fit::shrink, true}, Warning::none},
        {"a full ramp", ramp(200, 40, 0, 255), {}, Warning::none},
        {"one grey level: blank", filled(200, 40, 250), {}, Warning::none},
        {"one white level: blank", filled(200, 40, 255), {}, Warning::none},
        {"a black picture: blank", filled(200, 40, 0), {}, Warning::none},
        {"alpha shapes that show", with_alpha_varying(ramp(200, 40, 0, 255)), {}, Warning::none},
    };
    std::set<std::string> words;
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        const hostlib::Saved saved = library().save(c.image, u"warned", c.options);
        ASSERT_EQ(saved.reason, Reason::ok) << saved.words;
        // Compared by name as std::string, so that the text decides and a failure prints readable
        // words.
        EXPECT_EQ(hostlib::warning_name(saved.warning), std::string(hostlib::warning_name(c.want)));
        EXPECT_EQ(saved.words, "") << "a warning is no failure";
        EXPECT_EQ(saved.warning_words.empty(), c.want == Warning::none) << saved.warning_words;
        if (c.want != Warning::none) words.insert(saved.warning_words);
        // Whatever the warning says, the page is what it says.
        const Picture page = page_of(saved);
        const size_t black = black_pixels(page);
        // Both of these warnings claim a white page, so one black pixel would prove them wrong.
        if (c.want == Warning::transparency_white || c.want == Warning::too_light) {
            EXPECT_EQ(black, 0u);
        }
        if (c.want == Warning::none && c.image.alpha_varies) {
            EXPECT_GT(black, 0u);
        }
    }
    // Eight cases warn, with four kinds among them. Four distinct texts mean that no two kinds
    // share their words and that a kind reads the same from case to case.
    EXPECT_EQ(words.size(), 4u) << "each warning in its own words";
}

TEST(HostLibrarySave, WarningsHaveNamesForPrograms) {
    std::set<std::string> names;
    for (Warning w : {Warning::none, Warning::transparency_white, Warning::transparency_black, Warning::too_light,
                      Warning::too_dark})
        names.insert(hostlib::warning_name(w));
    // Comparing whole sets also catches two warnings sharing a name, since the set would then hold
    // fewer than five.
    EXPECT_EQ(names, (std::set<std::string>{"none", "transparency_white", "transparency_black", "too_light", "too_dark"}));
}

// ---- RGBA, as a browser hands it ---------------------------------------------------------

TEST(HostLibraryRgba, ComposedOntoEitherBackground) {
    struct Case {
        const char* name;
        std::vector<uint8_t> rgba;
        int width, height;
        Background background;
        int channels;
        std::vector<uint8_t> want;
        bool alpha_varies;
    };
    // Alpha 128 over white gives 0 * 128 / 255 + 255 * 127 / 255 = 127, and white over black gives
    // 128. Grey results come back as one channel, colour as three. alpha_varies is about pixels
    // differing in alpha, so an even half-clear picture leaves it false.
    const Case cases[] = {
        {"opaque grey", {10, 10, 10, 255, 200, 200, 200, 255}, 2, 1, Background::white, 1, {10, 200}, false},
        {"opaque colour", {255, 0, 0, 255, 0, 0, 255, 255}, 2, 1, Background::black, 3, {255, 0, 0, 0, 0, 255}, false},
        {"clear onto white", {0, 0, 0, 0, 255, 255, 255, 255}, 2, 1, Background::white, 1, {255, 255}, true},
        {"clear onto black", {0, 0, 0, 0, 255, 255, 255, 255}, 2, 1, Background::black, 1, {0, 255}, true},
        {"half clear onto white", {0, 0, 0, 128, 0, 0, 0, 128}, 2, 1, Background::white, 1, {127, 127}, false},
        {"half clear onto black", {255, 255, 255, 128, 255, 255, 255, 128}, 2, 1, Background::black, 1, {128, 128}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = hostlib::image_from_rgba(c.rgba.data(), c.width, c.height, c.background);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.channels, c.channels);
        EXPECT_EQ(image.pixels, c.want);
        EXPECT_EQ(image.alpha_varies, c.alpha_varies);
        // Several of these results are pure black and white, yet bilevel stays false at 2 by 1
        // pixels.
        EXPECT_FALSE(image.bilevel) << "not the page's size";
    }
    // Grey with alpha, as plug-ins hand it over: the same composition.
    struct GreyCase {
        std::vector<uint8_t> pixels;  // grey, alpha: two pixels
        Background background;
        std::vector<uint8_t> want;
        bool alpha_varies;
    };
    // Level 200 at alpha 128 gives 100.4 on black, stored as 100, and on white 100.4 + 127 =
    // 227.4, stored as 227. The clear pixel's own 255 drops out, leaving the background.
    for (const GreyCase& c : {GreyCase{{0, 255, 255, 0}, Background::black, {0, 0}, true},
                              GreyCase{{0, 255, 255, 0}, Background::white, {0, 255}, true},
                              GreyCase{{200, 128, 200, 128}, Background::black, {100, 100}, false},
                              GreyCase{{200, 128, 200, 128}, Background::white, {227, 227}, false}}) {
        // The 4 is the stride: two pixels of two bytes each.
        const Image image = hostlib::compose(c.pixels.data(), 2, 1, 4, 2, c.background);
        EXPECT_EQ(image.channels, 1);
        EXPECT_EQ(image.pixels, c.want);
        EXPECT_EQ(image.alpha_varies, c.alpha_varies);
    }
    // A page-sized black and white picture is bilevel, whatever its alpha.
    std::vector<uint8_t> page(576 * 720 * 4, 255);
    // Eight bytes are two RGBA pixels, so every other pixel turns black while its alpha stays 255.
    for (size_t i = 0; i < page.size(); i += 8) page[i] = page[i + 1] = page[i + 2] = 0;
    EXPECT_TRUE(hostlib::image_from_rgba(page.data(), 576, 720, Background::white).bilevel);
    // Clears the first pixel, a black one. Over white it becomes white, so the page still has two
    // levels and stays bilevel, but its alpha now differs from the rest.
    page[3] = 0;
    const Image clear = hostlib::image_from_rgba(page.data(), 576, 720, Background::white);
    EXPECT_TRUE(clear.bilevel);
    EXPECT_TRUE(clear.alpha_varies);
}

}  // namespace
