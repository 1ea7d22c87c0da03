/*
 * Tests the hint window that turns a small tag markup into a drawn bitmap, and the filter that
 * shows that window for a widget's tool tip. Parse runs text through the static ParseTokens and
 * flattens the result into kind and text pairs, which a table of named cases checks. The render
 * tests call CalcHintRect with a width limit of 1000 and measure the resulting Bitmap against font
 * metrics taken on a probe image. Those measurements rest on a margin of 20 pixels at each side
 * and one line height above and below the text. The filter tests send ToolTip and Leave events to
 * a widget and check where PlaceHint puts the hint on the screen.
 */
#include <ostream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QImage>
#include <QScreen>
#include <QTest>

#include "configurator/controls/SV.HintWindowsUnit.h"

namespace {

using Tokens = std::vector<std::pair<TTokenKind, QString>>;

Tokens Parse(const QString& text) {
  TTokenList list;
  // ParseTokens must empty the list before filling it; otherwise every case would start with this
  // extra tkBold token and fail.
  list.push_back(std::make_unique<TToken>(tkBold, QString()));  // emptied first
  THtmlHintWindow::ParseTokens(text, list);
  Tokens out;
  for (const auto& t : list)
    out.emplace_back(t->Kind, t->Text);
  return out;
}

// name labels the instance both in failure output and in the generated test name; tokens holds the
// expected kind and text pairs in order.
struct ParseCase {
  const char* name;
  QString text;
  Tokens tokens;
};

// Lets gtest print a failing case by its name rather than dumping the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class HintTokeniserTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HintTokeniserTest, Tokens) {
  const ParseCase& c = GetParam();
  const Tokens got = Parse(c.text);
  // Asserting the sizes first keeps the loop below from indexing past the shorter vector.
  ASSERT_EQ(got.size(), c.tokens.size()) << c.name;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, c.tokens[i].first) << c.name << " token " << i;
    EXPECT_EQ(got[i].second.toStdString(), c.tokens[i].second.toStdString())
        << c.name << " token " << i;
  }
}

// Text for tokens that carry none, such as tag tokens.
const QString E;

// In this table, "<brown>" gives a break, "</br>" ends bold and "<img>" starts italic, while "<p>"
// stays text. "</color>" yields #000000 and "</size>" yields "3". Words are split after , . ! ? =
// : - and after a blank, and each run of blanks keeps a single trailing blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, HintTokeniserTest,
    ::testing::Values(
        ParseCase{"hello",
                  "Hello <b>world</b>",
                  {{tkText, "Hello "}, {tkBold, E}, {tkText, "world"}, {tkNoBold, E}}},
        // Tags are told apart by how they begin, case ignored.
        ParseCase{"bold_family",
                  "<B><bold><big><brown></br><img><p><U></u><I></i>",
                  {{tkBold, E},
                   {tkBold, E},
                   {tkBold, E},
                   {tkBreak, E},
                   {tkNoBold, E},
                   {tkItalic, E},
                   {tkText, "<p>"},
                   {tkUnderline, E},
                   {tkNoUnderline, E},
                   {tkItalic, E},
                   {tkNoItalic, E}}},
        ParseCase{
            "values",
            "<color=#FF0000><COLOR=\"#00ff00\" x></color><size=5><size=\"7><size=\"\"></size>",
            {{tkColor, "#FF0000"},
             {tkColor, "#00ff00"},
             {tkColor, "#000000"},
             {tkFontsize, "5"},
             {tkFontsize, "\"7"},
             {tkFontsize, E},
             {tkFontsize, "3"}}},
        ParseCase{"words_and_blanks",
                  "a,b.c!d?e=f:g-h i\r\nj   k",
                  {{tkText, "a,"},
                   {tkText, "b."},
                   {tkText, "c!"},
                   {tkText, "d?"},
                   {tkText, "e="},
                   {tkText, "f:"},
                   {tkText, "g-"},
                   {tkText, "h "},
                   {tkText, "i "},
                   {tkText, "j "},
                   {tkText, "k"}}},
        // CR LF next to blanks still ends as one blank.
        ParseCase{"crlf_run", "x \r\n y", {{tkText, "x "}, {tkText, "y"}}},
        ParseCase{"leading_blank_dropped", "  a", {{tkText, "a"}}},
        ParseCase{"blank_after_break",
                  "<br> a<b> c",
                  {{tkBreak, E}, {tkText, "a"}, {tkBold, E}, {tkText, " "}, {tkText, "c"}}},
        // "<" with no ">" two places on: the rest is words.
        ParseCase{"unclosed", "a < b", {{tkText, "a "}, {tkText, "< "}, {tkText, "b"}}},
        ParseCase{"closing_right_after", "<>x", {{tkText, "<>x"}}},
        ParseCase{
            "unclosed_tag_rest", "x<b y<i", {{tkText, "x"}, {tkText, "<b "}, {tkText, "y<i"}}},
        ParseCase{"one_character", "x", {{tkText, "x"}}}, ParseCase{"empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checking that the returned rectangle matches the bitmap lets every render test measure the image
// alone.
QImage Render(THtmlHintWindow& w, const QString& hint) {
  const QRect r = w.CalcHintRect(1000, hint);
  EXPECT_EQ(r.size(), w.Bitmap().size());
  return w.Bitmap();
}

// A 1x1 image set to 3780 dots per metre on both axes; fonts measured against it give widths equal
// to those drawn on the hint bitmap, which the exact width checks depend on.
QImage Probe() {
  QImage img(1, 1, QImage::Format_ARGB32_Premultiplied);
  img.setDotsPerMeterX(3780);
  img.setDotsPerMeterY(3780);
  return img;
}

int Advance(const QFont& f, const QString& s) {
  QImage probe = Probe();
  return QFontMetrics(f, &probe).horizontalAdvance(s);
}

// One text line of the base font; a one-line hint is three of these high, because the top and
// bottom margins are one line each.
int LineHeight() {
  QImage probe = Probe();
  return QFontMetrics(THtmlHintWindow::BaseFont(), &probe).height();
}

// Only the colour channels are compared, so the alpha byte never decides whether a pixel counts as
// ink.
bool IsWhite(QRgb p) {
  return (p & 0xFFFFFF) == 0xFFFFFF;
}

// Inked columns and rows of a region.
QRect Ink(const QImage& img, const QRect& area) {
  // Uniting a null rectangle with a pixel gives that pixel, so the result is the bounding box of
  // non-white pixels, or an invalid rectangle when nothing was drawn. The loops also clip any area
  // that reaches past the image.
  QRect ink;
  for (int y = area.top(); y <= area.bottom() && y < img.height(); ++y)
    for (int x = area.left(); x <= area.right() && x < img.width(); ++x)
      if (!IsWhite(img.pixel(x, y))) ink = ink.united(QRect(x, y, 1, 1));
  return ink;
}

TEST(HtmlHintRenderTest, HelloWorldSizeFollowsTheWords) {
  THtmlHintWindow w;
  const QImage img = Render(w, "Hello <b>world</b>");
  QFont bold = THtmlHintWindow::BaseFont();
  bold.setBold(true);
  const int L = LineHeight();
  EXPECT_EQ(img.width(),
            Advance(THtmlHintWindow::BaseFont(), "Hello ") + Advance(bold, "world") + 40);
  EXPECT_EQ(img.height(), 3 * L);
  const QRect ink = Ink(img, img.rect());
  EXPECT_GE(ink.left(), 20);
  EXPECT_GE(ink.top(), L);
  // The ink must lie inside the middle line, below the top margin line.
  EXPECT_LT(ink.bottom(), 2 * L + 2);
}

TEST(HtmlHintRenderTest, ColourTagDrawsPureRedAndBadValuesKeepTheColour) {
  THtmlHintWindow w;
  QImage img = Render(w, "<size=9><b><color=#FF0000>MMMM");
  int red = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = QColor::fromRgb(img.pixel(x, y));
      if (IsWhite(img.pixel(x, y))) continue;
      // Only red over white: the other channels fall together.
      EXPECT_EQ(c.green(), c.blue()) << x << "," << y;
      EXPECT_EQ(c.red(), 255) << x << "," << y;
      if (c.rgb() == qRgb(255, 0, 0)) ++red;
    }
  EXPECT_GT(red, 20);

  // "red" and a value with a bad pair: the first keeps the colour, the second counts 0.
  img = Render(w, "<size=9><b><color=#00FF00><color=red>MMMM<color=#zz0000>MMMM");
  // The x where the first MMMM run ends: green may appear only to its left and black only to its
  // right.
  const int half = 20 + Advance(
                            [] {
                              QFont f = THtmlHintWindow::BaseFont();
                              f.setPointSize(15);
                              f.setBold(true);
                              return f;
                            }(),
                            "MMMM");
  bool green = false;
  bool black = false;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      if (img.pixel(x, y) == qRgb(0, 255, 0)) {
        green = true;
        EXPECT_LT(x, half);
      }
      if (img.pixel(x, y) == qRgb(0, 0, 0)) {
        black = true;
        EXPECT_GE(x, half);
      }
    }
  EXPECT_TRUE(green);
  EXPECT_TRUE(black);
}

TEST(HtmlHintRenderTest, SizeTagAddsToTheBaseAndClosingTagReturns) {
  THtmlHintWindow w;
  QFont big = THtmlHintWindow::BaseFont();
  const int B = big.pointSize();
  big.setPointSize(B + 2);
  const int bigW = Advance(big, "WWWW");
  const int baseW = Advance(THtmlHintWindow::BaseFont(), "WWWW");
  ASSERT_GT(bigW, baseW);
  // Here <size=5> draws two points above the base size; each width is the sum of the runs plus 40.
  EXPECT_EQ(Render(w, "<size=5>WWWW").width(), bigW + 40);
  EXPECT_EQ(Render(w, "<size=5></size>WWWW").width(), baseW + 40);
  EXPECT_EQ(Render(w, "<size=5>WWWW</size>WWWW").width(), bigW + baseW + 40);
  // Not a number: back to the base size.
  EXPECT_EQ(Render(w, "<size=5><size=x>WWWW").width(), baseW + 40);

  // The larger glyphs are taller and drawn 2 pixels higher.
  const QImage img = Render(w, "<size=5>H</size>H");
  QFont bigger = big;
  // The split falls where the large H ends, so the left region holds only the big glyph and the
  // right region only the base one.
  const int split = 20 + Advance(bigger, "H");
  const QRect left = Ink(img, QRect(0, 0, split, img.height()));
  const QRect right = Ink(img, QRect(split, 0, img.width() - split, img.height()));
  EXPECT_GT(left.height(), right.height());
  EXPECT_LT(left.top(), right.top());
}

TEST(HtmlHintRenderTest, LongTextWrapsBeforeThe380Mark) {
  THtmlHintWindow w;
  const QString word = "abcdefgh ";
  QString text;
  for (int i = 0; i < 12; ++i)
    text += word;
  const int wordW = Advance(THtmlHintWindow::BaseFont(), word);
  int perLine = 0;
  // Counts the words that fit while the next one still ends before 380. With a word width of 60:
  // 20+6*60 = 380 is not less than 380, so perLine is 5.
  while (20 + (perLine + 1) * wordW < 380)
    ++perLine;
  ASSERT_LT(perLine, 12);
  const int L = LineHeight();
  const QImage img = Render(w, text);
  // That gives ceil(12/5) = 3 lines, so the height is 3L plus the two margin lines.
  const int lines = (12 + perLine - 1) / perLine;
  EXPECT_EQ(img.height(), lines * L + 2 * L);
  const int widest = 20 + perLine * wordW;
  // With 5 words, widest is 20+300 = 320, under 370, so the expected width is 340; a line reaching
  // 370 gives a width of 400.
  EXPECT_EQ(img.width(), widest < 370 ? widest + 20 : 400);

  const QRect first = Ink(img, QRect(0, L, img.width(), L));
  const QRect second = Ink(img, QRect(0, 2 * L, img.width(), L));
  EXPECT_LT(first.right(), 380);
  // The first line must end within two words of the mark, so wrapping does not happen early.
  EXPECT_GE(first.right(), 380 - 2 * wordW);
  // The second line starts at the margin, its blank not drawn.
  EXPECT_EQ(second.left(), first.left());
}

TEST(HtmlHintRenderTest, WrappedWordLosesItsLeadingBlank) {
  THtmlHintWindow w;
  // A long word fills the first line; the word after the tag wraps and is drawn from the
  // margin without its leading control character.
  QString longWord(40, QChar('m'));
  const QImage wrapped = Render(w, longWord + "<b>\tx");
  const QImage plain = Render(w, longWord + "<b><br>x");
  const int L = LineHeight();
  // Only the third line band, where the wrapped x lands, is compared; the first line differs in
  // neither image.
  EXPECT_EQ(Ink(wrapped, QRect(0, 2 * L, 400, L)), Ink(plain, QRect(0, 2 * L, 400, L)));
}

TEST(HtmlHintRenderTest, BlankAfterBreakIsNotDrawn) {
  THtmlHintWindow w;
  const QImage a = Render(w, "x<br> y");
  const QImage b = Render(w, "x<br>y");
  EXPECT_EQ(a, b);
}

TEST(HtmlHintRenderTest, UnknownTagIsDrawnLiterallyAndOneCharacterDraws) {
  THtmlHintWindow w;
  const QImage p = Render(w, "<p>");
  EXPECT_EQ(p.width(), Advance(THtmlHintWindow::BaseFont(), "<p>") + 40);
  EXPECT_TRUE(Ink(p, p.rect()).isValid());
  const QImage one = Render(w, "x");
  EXPECT_EQ(one.width(), Advance(THtmlHintWindow::BaseFont(), "x") + 40);
  EXPECT_TRUE(Ink(one, one.rect()).isValid());
}

// Renders an empty italic pair before x; only the advance made by the closing tag adds to the
// width.
TEST(HtmlHintRenderTest, ClosingItalicMovesOnByOneAndAHalfBlanks) {
  THtmlHintWindow w;
  const int blank = Advance(THtmlHintWindow::BaseFont(), " ");
  // Half a step is rounded to the even neighbour: with a blank of 5, 15/2 is 7.5 and 7 is odd, so
  // the step is 8; with a blank of 3, 4.5 gives 4.
  const int step = (3 * blank) / 2 + ((3 * blank) % 2 != 0 && ((3 * blank) / 2) % 2 != 0 ? 1 : 0);
  EXPECT_EQ(Render(w, "<i></i>x").width(), step + Advance(THtmlHintWindow::BaseFont(), "x") + 40);
}

TEST(HtmlHintRenderTest, EveryHintStartsFromTheBaseFont) {
  THtmlHintWindow w;
  const QImage fresh = Render(w, "WWWW");
  // The styles left open here must not carry over into the next hint on the same window.
  Render(w, "<b><i><u><size=9><color=#FF0000>x");
  EXPECT_EQ(Render(w, "WWWW"), fresh);
}

TEST(HtmlHintRenderTest, LinesBelowTheFirstBitmapAreKept) {
  THtmlHintWindow w;
  QString text;
  for (int i = 0; i < 40; ++i)
    text += "x<br>";
  const int L = LineHeight();
  const QImage img = Render(w, text);
  // 40 breaks give 40 lines of x plus an empty line after the last break, 41 in all, plus the two
  // margin lines.
  EXPECT_EQ(img.height(), 41 * L + 2 * L);
  // The last line's word is there.
  EXPECT_TRUE(Ink(img, QRect(0, 40 * L, img.width(), L)).isValid());
}

TEST(HtmlHintWindowTest, PaintsTheBitmapAndHidesAfterTheTimeout) {
  THtmlHintWindow w;
  const QRect r = w.CalcHintRect(1000, "<color=#0000FF>Hint");
  w.ActivateHint(r.translated(10, 10), "<color=#0000FF>Hint");
  EXPECT_EQ(w.Caption(), "<color=#0000FF>Hint");
  EXPECT_TRUE(w.isVisible());
  // The painted widget must match the bitmap exactly; both are converted to RGB32 so the alpha
  // channel plays no part.
  EXPECT_EQ(w.grab().toImage().convertToFormat(QImage::Format_RGB32),
            w.Bitmap().convertToFormat(QImage::Format_RGB32));

  w.SetTimeout(1);
  EXPECT_EQ(w.Timeout(), 1u);
  // qWaitFor runs the event loop for up to 5 seconds, so the 1 ms timer can fire.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 5000));

  // A new activation stops the timer; 0 never starts one.
  w.SetTimeout(1);
  w.ActivateHint(r, "again");
  QTest::qWait(20);
  EXPECT_TRUE(w.isVisible());
  w.SetTimeout(0);
  QTest::qWait(20);
  EXPECT_TRUE(w.isVisible());
}

}  // namespace

namespace {

TEST(HtmlHintFilterTest, ToolTipOfThePictureShowsTheMarkupHintUntilTimeoutOrLeave) {
  QWidget picture;
  picture.resize(20, 20);
  picture.setToolTip("Some <b>help</b>");
  picture.show();
  THtmlHintFilter* filter = THtmlHintFilter::Install(&picture, 50);
  // No window exists until the first tool tip event arrives.
  EXPECT_EQ(filter->Window(), nullptr);

  QHelpEvent tip(QEvent::ToolTip, QPoint(5, 5), picture.mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(&picture, &tip);
  THtmlHintWindow* w = filter->Window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->Caption(), "Some <b>help</b>");
  EXPECT_EQ(w->size(), w->Bitmap().size());
  // The timeout given to Install passes to the window.
  EXPECT_EQ(w->Timeout(), 50u);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !w->isVisible(); }, 5000));

  QApplication::sendEvent(&picture, &tip);
  // A later tool tip reuses the same window instead of creating another.
  EXPECT_EQ(filter->Window(), w);
  EXPECT_TRUE(w->isVisible());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&picture, &leave);
  EXPECT_FALSE(w->isVisible());

  // No tool tip: the event goes on as usual and nothing is shown.
  picture.setToolTip(QString());
  QApplication::sendEvent(&picture, &tip);
  EXPECT_FALSE(w->isVisible());
}

TEST(HtmlHintFilterTest, TheHintStaysInsideTheScreensFreeArea) {
  const QRect screen(0, 0, 1280, 800);
  const QSize hint(300, 120);
  const struct {
    QPoint Pointer;
    QPoint TopLeft;
  } cases[] = {
      {{100, 100}, {100, 120}},   // room enough: below the pointer
      {{1270, 100}, {980, 120}},  // at the right edge: moved left, still below
      {{100, 750}, {100, 630}},   // at the bottom: above the pointer
      {{1279, 799}, {980, 679}},  // in the corner: both
  };
  for (const auto& c : cases) {
    // Placement traced from the table: a hint 20 below a pointer at y 100 starts at 120; at y 750,
    // 750+20+120 passes 800, so it moves above, ending at the pointer, and starts at 630; at x
    // 1270 it is moved left to 1280-300 = 980.
    const QRect r = THtmlHintFilter::PlaceHint(hint, c.Pointer, screen);
    EXPECT_EQ(r.topLeft(), c.TopLeft) << c.Pointer.x() << "," << c.Pointer.y();
    EXPECT_EQ(r.size(), hint);
    EXPECT_TRUE(screen.contains(r));
  }

  // The real filter at the right edge of the screen the picture is on.
  QWidget picture;
  picture.resize(20, 20);
  picture.setToolTip("A hint long enough to be wide, wide, wide, wide and wide");
  picture.show();
  const QRect available = picture.screen()->availableGeometry();
  // Puts the widget near the right edge of the free area of its own screen, so the hint has to be
  // moved left to fit.
  picture.move(available.right() - 30, available.top() + 40);
  THtmlHintFilter* filter = THtmlHintFilter::Install(&picture, 0);
  const QPoint at = available.topRight() + QPoint(-5, 50);
  // QHelpEvent carries both the widget-local and the global pointer position; placement uses the
  // global one.
  QHelpEvent tip(QEvent::ToolTip, picture.mapFromGlobal(at), at);
  QApplication::sendEvent(&picture, &tip);
  ASSERT_NE(filter->Window(), nullptr);
  EXPECT_TRUE(available.contains(filter->Window()->geometry()))
      << filter->Window()->geometry().x() << "+" << filter->Window()->geometry().width();
}

}  // namespace
